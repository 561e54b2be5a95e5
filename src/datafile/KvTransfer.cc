#include "datafile/KvTransfer.h"

#include <algorithm>

#include "datafile/KvByteOrder.h"
#include "datafile/KvDataFile.h"

namespace kv {

static_assert(KvTransfer::kFilePath.offset == KvDataFile::kRecordHeaderSize);
static_assert(KvTransfer::kState.offset + KvTransfer::kState.size <= KvTransfer::kSize);

KvTransfer::KvTransfer() {
    KvDataFile::WriteRecordHeader(m_bytes, KvDataFile::RecordHeader{});
    SetInt32(kNewRecordCount, 1);
    m_bytes[kNewRecordFlag.offset] = 1;
    m_bytes[kResumable.offset] = 1;
}

int32_t KvTransfer::GetRecordNumber() const { return KvDataFile::ReadRecordHeader(m_bytes).nRecNo; }

bool KvTransfer::IsDeleted() const { return KvDataFile::ReadRecordHeader(m_bytes).bDeleted; }

std::string KvTransfer::GetText(Field field) const {
    // A record from a damaged file may lack the terminator: the field bounds it.
    const auto* begin = m_bytes.data() + field.offset;
    const auto* end = std::find(begin, begin + field.size, uint8_t{0});
    return std::string(begin, end);
}

void KvTransfer::SetText(Field field, std::string_view text) {
    uint8_t* begin = m_bytes.data() + field.offset;
    const std::size_t length = std::min(text.size(), field.size - 1);
    std::fill(begin, begin + field.size, uint8_t{0});
    // An empty view may hold a null pointer, which memcpy must never get.
    std::copy_n(text.data(), length, begin);
}

int32_t KvTransfer::GetInt32(Field field) const { return LoadInt32Le(m_bytes.data() + field.offset); }

void KvTransfer::SetInt32(Field field, int32_t value) { StoreInt32Le(m_bytes.data() + field.offset, value); }

}  // namespace kv
