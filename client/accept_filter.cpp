// The accept filter: address list, decisions, hit records and the apply of its settings.
#include "client/accept_filter.h"

#include <cstdio>

#include "client/client_files.h"
#include "diag/log.h"
#include "diag/settings_read.h"
#include "modules/settings_object.h"

// Both the records and their index are cleared under one lock, so no index entry is left pointing
// at a freed record. The address list is not touched.
void CAcceptFilter::setMode(int mode) {
    m_Mode.store(mode, std::memory_order_release);
    ZQAutoLock lock(m_RecordsLock);
    m_RecordIndex.clear();
    m_Records.clear();
}

bool CAcceptFilter::load(const std::string& fileName) {
    std::vector<std::string> lines;
    std::string error;
    // A missing file is not logged, but a read error is. In either case m_List stays as it was.
    switch (client::ReadTextLines(fileName, &lines, &error)) {
        case client::ReadLinesResult::kMissing:
            return false;
        case client::ReadLinesResult::kReadError:
            diag::GetLog().error("Accept file %s : %s", fileName.c_str(), error.c_str());
            return false;
        case client::ReadLinesResult::kOk:
            break;
    }
    // The new set is built outside the lock and swapped in, so the list lock is held only for the
    // swap. Duplicate lines collapse into one entry, so lines "A.b" and "a.B" give listSize 1.
    std::unordered_set<std::string> list;
    list.reserve(lines.size());
    for (const std::string& line : lines) list.insert(client::LowerAscii(line));

    ZQAutoLock lock(m_ListLock);
    m_List.swap(list);
    return true;
}

bool CAcceptFilter::check(std::string_view address) {
    std::string trimmed = client::TrimText(address);
    int mode = this->mode();
    // Any mode other than 1 or 2 admits the address without reading the list or counting.
    if (mode != kModeBlackList && mode != kModeWhiteList) return true;

    bool listed = false;
    {
        ZQAutoLock lock(m_ListLock);
        // The list is matched in lower case, but records are keyed by the trimmed address as
        // given. So "Host" and "host" both match the list but get separate records.
        listed = m_List.contains(client::LowerAscii(trimmed));
    }
    if (listed) {
        ZQAutoLock lock(m_RecordsLock);
        auto found = m_RecordIndex.find(trimmed);
        tagAcceptRec* record = nullptr;
        if (found != m_RecordIndex.end()) {
            record = found->second;
        } else {
            // Records are owned through unique_ptr, so the pointers in m_RecordIndex stay valid
            // when m_Records reallocates. New records are appended, which keeps them in the order
            // first met.
            m_Records.push_back(std::make_unique<tagAcceptRec>());
            record = m_Records.back().get();
            record->address = trimmed;
            m_RecordIndex.emplace(trimmed, record);
        }
        ++record->hitCount;
    }
    // Being listed refuses in black-list mode and admits in white-list mode. For example, mode 2
    // with an unlisted address returns false and records nothing.
    return mode == kModeBlackList ? !listed : listed;
}

std::size_t CAcceptFilter::listSize() const {
    ZQAutoLock lock(m_ListLock);
    return m_List.size();
}

int CAcceptFilter::recordCount() const {
    ZQAutoLock lock(m_RecordsLock);
    return static_cast<int>(m_Records.size());
}

std::optional<tagAcceptRec> CAcceptFilter::record(int index) const {
    ZQAutoLock lock(m_RecordsLock);
    if (index < 0 || static_cast<std::size_t>(index) >= m_Records.size()) return std::nullopt;
    // A copy is returned, so the caller reads it without holding the records lock.
    return *m_Records[static_cast<std::size_t>(index)];
}

std::vector<tagAcceptRec> CAcceptFilter::snapshot() const {
    ZQAutoLock lock(m_RecordsLock);
    std::vector<tagAcceptRec> rows;
    rows.reserve(m_Records.size());
    for (const auto& record : m_Records) rows.push_back(*record);
    return rows;
}

std::array<std::string, 2> AcceptRecordColumns(const tagAcceptRec& record) {
    return {record.address, std::to_string(record.hitCount)};
}

std::optional<AcceptViewCaptions> AcceptViewCaptionsFor(int mode) {
    if (mode == CAcceptFilter::kModeBlackList)
        return AcceptViewCaptions{"Black List", "Block Count"};
    if (mode == CAcceptFilter::kModeWhiteList)
        return AcceptViewCaptions{"White List", "Pass Count"};
    return std::nullopt;
}

AcceptApplyResult ApplyAcceptFilterSettings(CAcceptFilter& filter, SettingsObject& settings,
                                            const std::string& exeFolder,
                                            const client::OperatorNotice& notice) {
    int mode = settings::GetInt(settings, settings::Id::kAcceptMode);
    // Only -1 and 0 leave the filter untouched. Any other value, including values outside 1 and 2,
    // goes on to setMode.
    if (mode == -1 || mode == 0) return AcceptApplyResult::kUnchanged;

    std::string name = client::TrimText(settings::GetString(settings, settings::Id::kAcceptFile));
    // The name is trimmed before this test, so a name made only of spaces counts as not specified.
    if (name.empty()) {
        client::NotifyOperator(notice, client::NoticeLevel::kWarn, "Accept file not specified!");
        return AcceptApplyResult::kNoFileName;
    }
    std::string path = client::JoinPath(exeFolder, client::SettingsPath(name));

    // The mode is set and records are cleared before loading. A failed load therefore leaves the
    // new mode running over the old list.
    filter.setMode(mode);
    if (!filter.load(path)) {
        char message[1024];
        // snprintf cuts a long path to fit the 1024-byte buffer.
        std::snprintf(message, sizeof message, "Accept file %s not found!", path.c_str());
        client::NotifyOperator(notice, client::NoticeLevel::kWarn, message);
        return AcceptApplyResult::kFileNotFound;
    }
    return AcceptApplyResult::kLoaded;
}
