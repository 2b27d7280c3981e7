// The client packet checks and their order (see packet_checks.h). To add a check: write it as
// a static function of PacketChecks below and put it at its place in ClientPacketChecks; a
// check that kicks for a new reason adds that reason to client/close_reason.h.
#include "client/packet_checks.h"

#include <algorithm>

#include "client/client_user.h"
#include "client/packet_filter.h"
#include "client/session_owner.h"
#include "diag/client_log_limiter.h"
#include "diag/client_text.h"
#include "diag/log.h"
#include "diag/recorder/pack_recorder.h"
#include "diag/recorder/recorder_ids.h"

namespace {

// The recorder of the one client the operator follows.
constexpr int kChosenClientRecorder = recorder_id::kUserDefine;

// A fixed sequence of checks: each runs only while those before it passed. Expanded at compile
// time into plain calls (no table walk, no virtual call).
template <auto... Checks>
struct CheckList {
    static PacketVerdict Run(ClientUser& session, const PacketUnderCheck& packet) {
        PacketVerdict verdict = PacketVerdict::Pass();
        (void)((verdict = Checks(session, packet), verdict.kind == PacketVerdict::Kind::kPass) &&
               ...);
        return verdict;
    }
};

}  // namespace

// Friend of ClientUser: the checks read the session's own limits, budgets and recorders.
struct PacketChecks {
    using Kind = PacketVerdict::Kind;

    // The first packet must be the version record; it is taken here and never forwarded.
    static PacketVerdict Version(ClientUser& s, const PacketUnderCheck& p) {
        if (p.order != ClientUser::kFirstPackOrder) return PacketVerdict::Pass();
        // A packet too short to hold the record is a wrong version record.
        tagCClientPackVersion version;
        if (!version.ReadData(p.plain)) {
            if (s.AdmitLine(0)) {
                diag::GetLog().warn("Invalid version no. cmd = 0x%x, subcmd = 0x%x",
                                    !p.plain.empty() ? p.plain[0] : 0u,
                                    p.plain.size() > 1 ? p.plain[1] : 0u);
            }
            return PacketVerdict::Kick(CloseReason::kWrongVersion);
        }
        if (version.Command != tagCClientPackVersion::kCommand ||
            version.SubCommand != tagCClientPackVersion::kSubCommand) {
            if (s.AdmitLine(0)) {
                diag::GetLog().warn("Invalid version no. cmd = 0x%x, subcmd = 0x%x",
                                    static_cast<unsigned>(version.Command),
                                    static_cast<unsigned>(version.SubCommand));
            }
            return PacketVerdict::Kick(CloseReason::kWrongVersion);
        }
        if (version.Version != tagCClientPackVersion::kVersion) {
            if (s.AdmitLine(0)) {
                diag::GetLog().warn("Pack Version conflict!xClientPackVersion.Version = %u",
                                    version.Version);
            }
            return PacketVerdict::Kick(CloseReason::kWrongVersion);
        }
        s.m_PackOrder.store(p.order + 1, std::memory_order_relaxed);
        return PacketVerdict::Drop();
    }

    static PacketVerdict Filter(ClientUser& s, const PacketUnderCheck& p) {
        return s.m_Owner.GetPacketFilter().allows(p.plain) ? PacketVerdict::Pass()
                                                           : PacketVerdict::Drop();
    }

    // What passed the filter is recorded and counted, whatever the checks after it say.
    static PacketVerdict Record(ClientUser& s, const PacketUnderCheck& p) {
        if (PackRecorder* recorder = s.Recorder()) {
            if (s.m_Recv.chunkOpen) {
                s.m_Recv.chunkRecord.Record(recorder->recv(), p.plain, s.GetSessionID(), p.order);
            } else {
                recorder->recv().record(p.plain, s.GetSessionID(), p.order);
            }
        }
        s.m_RecvCounter.addBytes(static_cast<std::uint32_t>(p.plain.size()));
        return PacketVerdict::Pass();
    }

    // Data before the route server's log-in reply has no session to go to.
    static PacketVerdict LoggedIn(ClientUser& s, const PacketUnderCheck& p) {
        if (s.GetSessionID() != 0) return PacketVerdict::Pass();
        if (s.AdmitTrace(std::min(p.plain.size(), diag::kClientTextBound) * 3)) {
            diag::Log4Kest::instance().warn(
                0, 0, "ClientUser::OnGetPack PoolIndex:%d refuse indirect PackData:%s",
                s.GetPoolIndex(), diag::ClientHex(p.plain).c_str());
        }
        return PacketVerdict::Drop();
    }

    static PacketVerdict RecordChosen(ClientUser& s, const PacketUnderCheck& p) {
        if (s.GetRecordFlag()) {
            if (PackRecorder* chosen =
                    GetPackRecorderManager().recorderFor(kChosenClientRecorder)) {
                chosen->recv().record(p.plain, s.GetSessionID(), s.GetPackOrder());
            }
        }
        return PacketVerdict::Pass();
    }

    static PacketVerdict Length(ClientUser& s, const PacketUnderCheck& p) {
        const std::int32_t maxLength = s.m_Owner.GetMaxClientPackLen();
        if (p.plain.size() <= static_cast<std::size_t>(std::max(maxLength, 0))) {
            return PacketVerdict::Pass();
        }
        if (s.AdmitLine(0)) {
            diag::GetLog().debug("disExceedMaxClientPackLen len = %d > %d",
                                 static_cast<int>(p.plain.size()), maxLength);
        }
        return PacketVerdict::Kick(CloseReason::kTooLong);
    }

    static PacketVerdict Pile(ClientUser& s, const PacketUnderCheck&) {
        const int pile = s.RouteBoundCount();
        const std::int32_t maxPile = s.m_Owner.GetMaxClientPackPile();
        if (pile < maxPile) return PacketVerdict::Pass();
        if (s.AdmitLine(0)) {
            diag::GetLog().debug("disExceedMaxClientPackPile Count = %d >= %d", pile, maxPile);
        }
        return PacketVerdict::Kick(CloseReason::kPile);
    }
};

namespace {

using ClientPacketChecks =
    CheckList<&PacketChecks::Version, &PacketChecks::Filter, &PacketChecks::Record,
              &PacketChecks::LoggedIn, &PacketChecks::RecordChosen, &PacketChecks::Length,
              &PacketChecks::Pile>;

}  // namespace

PacketVerdict RunPacketChecks(ClientUser& session, const PacketUnderCheck& packet) {
    return ClientPacketChecks::Run(session, packet);
}
