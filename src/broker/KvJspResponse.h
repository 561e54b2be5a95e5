#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/KvExport.h"

// One answer of the broker, parsed. The answer is four CR LF lines: the
// status ("StatusCode=200"), a name, a description and the details, which
// are key=value pairs separated by "&" (a bare line feed starts a new row).
// The response keeps its own copy of the answer and cuts it up in place;
// every text it hands out points into that copy and lives as long as the
// response. One response belongs to one thread.
class KV_SDK_EXPORT KvJspResponse {
public:
    KvJspResponse();
    ~KvJspResponse();
    KvJspResponse(const KvJspResponse&) = delete;
    KvJspResponse& operator=(const KvJspResponse&) = delete;

    // Parses the answer (its text up to the first NUL): 0, or -1 when it is
    // empty or does not begin with "StatusCode". Building again starts afresh.
    int BuildResponse(std::string_view stream);
    // Splits the details into keys and values, once.
    void ParseDetails();

    // The value of the first detail whose key equals key exactly; null when none.
    [[nodiscard]] char* GetDetails(const char* key);
    // Null for an index outside 0 to GetDetailCount() - 1.
    [[nodiscard]] char* GetDetailKey(int index);
    [[nodiscard]] char* GetDetailValue(int index);
    [[nodiscard]] int GetDetailCount() const { return m_nDetails; }
    // True when the status is exactly "200".
    [[nodiscard]] bool IsStatusOK() const;
    // The n-th (from 0) device message, where a "messageType" key starts;
    // *length receives the bytes up to the next line feed left in the copy
    // (or the end of the copy). Null when there is no such message.
    [[nodiscard]] char* GetMsgPtr(int n, int* length);
    // Logs the parsed answer.
    void DumpResponse();

    // Null when the answer had fewer fields.
    [[nodiscard]] const char* GetStatus() const { return m_szStatus; }
    [[nodiscard]] const char* GetName() const { return m_szName; }
    [[nodiscard]] const char* GetDescription() const { return m_szDescription; }

private:
    void Clear();

    std::unique_ptr<char[]> m_text;  // the copy, with its terminator
    std::size_t m_nTextLength = 0;   // characters of the copy before its terminator
    char* m_szStatus = nullptr;
    char* m_szName = nullptr;
    char* m_szDescription = nullptr;
    char* m_szDetails = nullptr;
    int m_nDetails = 0;
    int m_nDetailsLength = 0;
    std::unique_ptr<char*[]> m_szDetailsKeys;
    std::unique_ptr<char*[]> m_szDetailsValues;
};
