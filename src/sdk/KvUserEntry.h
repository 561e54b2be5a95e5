/*
 * A fixed-size value class: the three texts live inline in their char arrays and the six numbers
 * in one array, so the whole entry can be copied as raw bytes. Getters hand out pointers into the
 * object itself, valid only while the entry lives, and every text setter goes through CopyBounded.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include "platform/KvExport.h"

// An entry of a user's first list: three texts of fixed size and six numbers,
// 312 bytes, copied byte for byte. The texts are always terminated; setters
// cut what does not fit.
class KV_SDK_EXPORT KvUserEntry {
public:
    static constexpr std::size_t kText1Size = 128;
    static constexpr std::size_t kText2Size = 128;
    static constexpr std::size_t kText3Size = 32;

    KvUserEntry() = default;

    [[nodiscard]] const char* GetText1() const { return m_szText1; }
    [[nodiscard]] const char* GetText2() const { return m_szText2; }
    [[nodiscard]] const char* GetText3() const { return m_szText3; }
    void SetText1(const char* text) { CopyBounded(m_szText1, kText1Size, text); }
    void SetText2(const char* text) { CopyBounded(m_szText2, kText2Size, text); }
    void SetText3(const char* text) { CopyBounded(m_szText3, kText3Size, text); }

    [[nodiscard]] std::int32_t GetNumber1() const { return m_nNumbers[0]; }
    [[nodiscard]] std::int32_t GetNumber2() const { return m_nNumbers[1]; }
    [[nodiscard]] std::int32_t GetNumber3() const { return m_nNumbers[2]; }
    [[nodiscard]] std::int32_t GetNumber4() const { return m_nNumbers[3]; }
    [[nodiscard]] std::int32_t GetNumber5() const { return m_nNumbers[4]; }
    [[nodiscard]] std::int32_t GetNumber6() const { return m_nNumbers[5]; }
    void SetNumber1(std::int32_t value) { m_nNumbers[0] = value; }
    void SetNumber2(std::int32_t value) { m_nNumbers[1] = value; }
    void SetNumber3(std::int32_t value) { m_nNumbers[2] = value; }
    void SetNumber4(std::int32_t value) { m_nNumbers[3] = value; }
    void SetNumber5(std::int32_t value) { m_nNumbers[4] = value; }
    void SetNumber6(std::int32_t value) { m_nNumbers[5] = value; }

private:
    // Copies at most size - 1 characters and always writes the terminator; a null text leaves an
    // empty string. Example: a 40-character text given to SetText3 keeps its first 31 characters
    // and ends with NUL at index 31.
    static void CopyBounded(char* target, std::size_t size, const char* text) {
        std::size_t i = 0;
        for (; text != nullptr && i + 1 < size && text[i] != '\0'; ++i) {
            target[i] = text[i];
        }
        target[i] = '\0';
    }

    char m_szText1[kText1Size] = {};
    char m_szText2[kText2Size] = {};
    char m_szText3[kText3Size] = {};
    // Index 0 to 5 hold Number1 to Number6.
    std::int32_t m_nNumbers[6] = {};
};

// 128 + 128 + 32 bytes of text plus 6 × 4 bytes of numbers is 312; 288 is a multiple of four, so
// no padding sits before the numbers.
static_assert(sizeof(KvUserEntry) == 312);
