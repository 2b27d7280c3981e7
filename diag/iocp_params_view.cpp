// The network service statistics view: the row texts and the last-second changes.
#include "diag/iocp_params_view.h"

#include <cinttypes>
#include <cstdio>

#include "diag/log.h"

namespace diag {
namespace {

// Row formats in id order; the four rows with a second figure are built apart.
constexpr const char* kPlainRows[CIOCPParamsView::kRowCount] = {
    "+Max Client:%" PRIu64,
    nullptr,
    nullptr,
    "+OPCOUNT:%" PRIu64,
    "+RECV_QUEUE:%" PRIu64,
    "+SEND_QUEUE:%" PRIu64,
    "+SEND_STREAM_SIZE:%" PRIu64,
    "+FREE_CLIENT_POOL:%" PRIu64,
    "+WAIT_PROCESS_SENDCOUNT:%" PRIu64,
    "+ALLOCED_OPCOUNT:%" PRIu64,
    "+PUSH_RECV_MSG_TOTAL:%" PRIu64,
    "+PUSH_SEND_MSG_TOTAL:%" PRIu64,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "+NETMSG_OBJPOOL_FREE_COUNT:%" PRIu64,
    "+NETMSG_IOCP_SEND_RETRY:%" PRIu64,
    "+NETMSG_WSASEND_RETRY:%" PRIu64,
    "+NETMSG_WSASEND_PENDING:%" PRIu64,
    "+NETMSG_WRITECOUNT:%" PRIu64,
    "+NETMSG_WSASEND_RETURN_ZERO:%" PRIu64,
    "+MAXQUEUE_KICKOUT:%" PRIu64,
    "+REFUSE_CONNECTBYSEND_COUNT:%" PRIu64,
    "+REFUSE_CONNECTBYRECV_COUNT:%" PRIu64,
    "+FIND_HACKER_KICK_OUT:%" PRIu64,
    "+DROP_PACK_COUNT:%" PRIu64,
    "+TIME_KICK_OUT_COUNT:%" PRIu64,
    "+COMKEY_NULL_ERROR_COUNT:%" PRIu64,
    "+IOHANDLE_OLP_NULL_ERROR_COUNT:%" PRIu64,
    "+RET_ERROR_COUNT:%" PRIu64,
    "+CLIENTNORMAL_DIS_COUNT:%" PRIu64,
    "+MAX_CONNECT_REFUSE_COUNT:%" PRIu64,
    "+CHECK_HACKREFUSE_COUNT:%" PRIu64,
    "+INITIATIVE_CLOSESOCKET_COUNT:%" PRIu64,
    "+POST_RECV_ERR_COUNT:%" PRIu64,
    "+POST_SEND_ERR_COUNT:%" PRIu64,
    "+POST_ACCEPT_ERR_COUNT:%" PRIu64,
};

// "%d" of the original receives the low 32 bits of a 64-bit operand.
int Low32(std::uint64_t value) {
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

CIOCPParamsView::CIOCPParamsView(INetService* service) : service_(service) {
    if (service_ == nullptr) {
        GetLog().logFatal("CIOCPParamsView::CIOCPParamsView  pNetService == NULL");
    }
}

std::uint64_t CIOCPParamsView::changeOf(std::uint64_t& stored, std::uint64_t now) {
    std::uint64_t change = stored != 0 ? now - stored : now;
    stored = now;
    return change;
}

void CIOCPParamsView::refresh() {
    if (service_ == nullptr) return;
    changes_[0] = changeOf(stored_[2], service_->GetParam(netsvc::kStatRecvBytes));
    changes_[1] = changeOf(stored_[3], service_->GetParam(netsvc::kStatSendBytes));
    changes_[2] = changeOf(stored_[0], service_->GetParam(netsvc::kStatPopRecvMsg));
    changes_[3] = changeOf(stored_[1], service_->GetParam(netsvc::kStatPopSendMsg));
    rows_.resize(kRowCount);
    for (int id = 0; id < kRowCount; ++id) {
        rows_[static_cast<std::size_t>(id)] = RowText(id, service_->GetParam(id), changes_);
    }
}

std::string CIOCPParamsView::RowText(int id, std::uint64_t value,
                                     const std::array<std::uint64_t, 4>& changes) {
    char text[160];
    switch (id) {
        case netsvc::kStatRecvBytes:
            std::snprintf(text, sizeof text,
                          "+Recv Total Byte:%" PRIu64 " KB,Last Sec Recv Byte:%d KB", value / 1024,
                          Low32(changes[0] / 1024));
            break;
        case netsvc::kStatSendBytes:
            std::snprintf(text, sizeof text,
                          "+Send Total Byte:%" PRIu64 " KB,LastSecSendBYTE:%d KB", value / 1024,
                          Low32(changes[1] / 1024));
            break;
        case netsvc::kStatPopRecvMsg:
            std::snprintf(text, sizeof text, "+POP_RECV_MSG_TOTAL:%" PRIu64 ",LastPopRecvCount:%d",
                          value, Low32(changes[2]));
            break;
        case netsvc::kStatPopSendMsg:
            std::snprintf(text, sizeof text, "+POP_SEND_MSG_TOTAL:%" PRIu64 ",LastPopSendCount:%d",
                          value, Low32(changes[3]));
            break;
        case netsvc::kStatCommitSendBytes:
            std::snprintf(text, sizeof text, "+COMMIT_SEND_TOTALBYTE:%" PRIu64 " KB", value / 1024);
            break;
        case netsvc::kStatMsgPoolCount: {
            // Integer division first, then single precision: the figure always ends in ".00".
            float megabytes = static_cast<float>((value * kMsgObjectBytes) / kRow15Divisor);
            std::snprintf(text, sizeof text, "+NETMSG_OBJPOOL_COUNT:%" PRIu64 "[%5.2f MB]", value,
                          static_cast<double>(megabytes));
            break;
        }
        default:
            if (id < 0 || id >= kRowCount) return {};
            std::snprintf(text, sizeof text, kPlainRows[id], value);
            break;
    }
    return text;
}

}  // namespace diag
