#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// One record of the transfer file, byte for byte as stored. The transfer
// module writes these records; the agent reads the fields below and keeps
// every other byte as it found it. sdk/KvTransferRecord.h states the whole
// layout for module authors and checks it against these offsets.
class KvTransfer {
public:
    static constexpr int32_t kSize = 2364;

    struct Field {
        std::size_t offset;
        std::size_t size;
    };
    // Texts are zero-terminated within their field.
    static constexpr Field kFilePath{12, 256};
    static constexpr Field kXferUID{268, 64};
    static constexpr Field kDirection{668, 16};
    static constexpr Field kCompleted{925, 6};
    static constexpr Field kTimeStamp{2328, 4};  // seconds since 1970
    static constexpr Field kNewRecordCount{2344, 4};
    static constexpr Field kNewRecordFlag{2348, 1};
    static constexpr Field kResumable{2349, 1};
    static constexpr Field kState{2352, 4};

    // States as the agent uses them: start-up settles 0 and 4; 2 is resumed;
    // 3 is not.
    static constexpr int32_t kStateStarted = 0;
    static constexpr int32_t kStateToResume = 2;
    static constexpr int32_t kStateAbandoned = 3;
    static constexpr int32_t kStateInterrupted = 4;

    static constexpr std::string_view kDirectionSend = "Send";
    static constexpr std::string_view kCompletedText = "true";

    // A new record: not stored yet (number -1), in use, no next deleted; 1 in
    // the fields at 2344, 2348 and 2349 (resumable); every other byte 0.
    KvTransfer();

    [[nodiscard]] std::span<uint8_t> Bytes() { return m_bytes; }
    [[nodiscard]] std::span<const uint8_t> Bytes() const { return m_bytes; }

    [[nodiscard]] int32_t GetRecordNumber() const;
    [[nodiscard]] bool IsDeleted() const;

    [[nodiscard]] std::string GetFilePath() const { return GetText(kFilePath); }
    [[nodiscard]] std::string GetXferUID() const { return GetText(kXferUID); }
    [[nodiscard]] std::string GetDirection() const { return GetText(kDirection); }
    // Texts longer than their field less its terminator are cut.
    void SetFilePath(std::string_view path) { SetText(kFilePath, path); }
    void SetXferUID(std::string_view uid) { SetText(kXferUID, uid); }
    void SetDirection(std::string_view direction) { SetText(kDirection, direction); }

    // The completed flag holds "true" once the transfer is finished.
    [[nodiscard]] bool IsCompleted() const { return GetText(kCompleted) == kCompletedText; }
    void SetCompleted(bool completed) { SetText(kCompleted, completed ? kCompletedText : std::string_view()); }

    [[nodiscard]] int32_t GetTimeStamp() const { return GetInt32(kTimeStamp); }
    void SetTimeStamp(int32_t seconds) { SetInt32(kTimeStamp, seconds); }
    [[nodiscard]] bool IsResumable() const { return m_bytes[kResumable.offset] != 0; }
    void SetResumable(bool resumable) { m_bytes[kResumable.offset] = resumable ? 1 : 0; }
    [[nodiscard]] int32_t GetState() const { return GetInt32(kState); }
    void SetState(int32_t state) { SetInt32(kState, state); }

private:
    [[nodiscard]] std::string GetText(Field field) const;
    void SetText(Field field, std::string_view text);
    [[nodiscard]] int32_t GetInt32(Field field) const;
    void SetInt32(Field field, int32_t value);

    std::array<uint8_t, kSize> m_bytes{};
};

}  // namespace kv
