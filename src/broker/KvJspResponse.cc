/*
 * Turns one broker answer into its parts. BuildResponse copies the text, points the status, name
 * and description at their values, and hands the fourth value to ParseDetails, which cuts the
 * details into parallel key and value arrays. Each lookup (GetDetails, GetDetailKey,
 * GetDetailValue, GetMsgPtr) calls ParseDetails first, so it works whether or not the details were
 * split yet. Every pointer handed out lies in the single copy, which Clear and the next build
 * throw away.
 */
#include "broker/KvJspResponse.h"

#include <cstring>
#include <string>

#include "log/KvLog.h"

namespace {

constexpr std::string_view kStatusKey = "StatusCode";
// GetMsgPtr compares this with NUL-ended pieces of the split details, so it finds a key only once
// ParseDetails has put a NUL where the key's '=' was.
constexpr const char* kMessageKey = "messageType";

// Lets the log lines take fields that are still null, as they are before a build or after a short
// answer.
std::string OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

KvJspResponse::KvJspResponse() = default;

// Only logs; the copy and the key and value arrays are freed with their unique_ptrs.
KvJspResponse::~KvJspResponse() { KvLog::GetInstance()->Log("KvJspResponse::~KvJspResponse", 3); }

void KvJspResponse::Clear() {
    // Everything points into the copy: a new build drops all of it together.
    m_szDetailsKeys.reset();
    m_szDetailsValues.reset();
    m_szStatus = m_szName = m_szDescription = m_szDetails = nullptr;
    m_nDetails = 0;
    m_nDetailsLength = 0;
    m_text.reset();
    m_nTextLength = 0;
}

int KvJspResponse::BuildResponse(std::string_view stream) {
    KvLog* log = KvLog::GetInstance();
    log->Log("KvJspResponse::BuildResponse", 3);
    const std::string_view text = stream.substr(0, stream.find('\0'));
    // An answer that is empty up to its first NUL fails before Clear, so the previous parse stays
    // whole and usable.
    if (text.empty()) {
        return -1;
    }
    // From here the old copy and every pointer into it are gone, even if the answer then turns out
    // not to be a broker answer.
    Clear();
    m_nTextLength = text.size();
    m_text = std::make_unique<char[]>(m_nTextLength + 1);
    std::memcpy(m_text.get(), text.data(), m_nTextLength);
    m_text[m_nTextLength] = '\0';

    // A rejected answer keeps its copy, but status, name, description and details all stay null.
    if (!text.starts_with(kStatusKey)) {
        log->Log("Non KV response. Error", 3);
        return -1;
    }

    // The first four "=" start the four values. After each one the scan goes
    // on three characters further, not at the end of its line.
    char* const copy = m_text.get();
    char** const fields[] = {&m_szStatus, &m_szName, &m_szDescription};
    int found = 0;
    std::size_t i = 0;
    while (i < m_nTextLength && found < 4) {
        if (copy[i] != '=') {
            ++i;
            continue;
        }
        // Each of the first three values ends at the first CR after it; the LF is left in place as
        // the start of the next line.
        if (found < 3) {
            *fields[found] = copy + i + 1;
            for (std::size_t end = i + 1; end < m_nTextLength; ++end) {
                if (copy[end] == '\r') {
                    copy[end] = '\0';
                    break;
                }
            }
        } else {
            // The details are not ended here: ParseDetails finds their end at the first CR or NUL.
            m_szDetails = copy + i + 1;
            ParseDetails();
        }
        ++found;
        // With "StatusCode=200\r\n", the '=' is at 10 and the CR at 14 becomes NUL; the scan then
        // resumes at 13, still inside the value.
        i += 3;
    }
    log->Log("Done BuildResponse", 4);
    return 0;
}

void KvJspResponse::ParseDetails() {
    // The split overwrites '=' and '&' with NUL, so counting again would stop at the first key.
    // Once the arrays exist the work is done. With no pair found they stay null, and each later
    // call just counts again.
    if (m_szDetailsKeys) {
        return;
    }
    KvLog* log = KvLog::GetInstance();
    log->Log("KvJspResponse::ParseDetails", 3);
    m_nDetails = 0;
    m_nDetailsLength = 0;
    if (m_szDetails == nullptr) {
        return;
    }
    char* const details = m_szDetails;
    int length = 0;
    int count = 0;
    // One pair per '=' before the first CR or NUL, not counting position 0. A bare LF does not end
    // the count, so "a=1\nb=2" gives two pairs.
    for (; details[length] != '\0' && details[length] != '\r'; ++length) {
        if (length > 0 && details[length] == '=') {
            ++count;
        }
    }
    m_nDetailsLength = length;
    m_nDetails = count;
    if (count == 0) {
        return;
    }
    // make_unique value-initialises both arrays, so any key or value the walk never reaches stays
    // null.
    m_szDetailsKeys = std::make_unique<char*[]>(static_cast<std::size_t>(count));
    m_szDetailsValues = std::make_unique<char*[]>(static_cast<std::size_t>(count));
    m_szDetailsKeys[0] = details;

    // The walk takes in the CR (or terminator) that ends the details, so the
    // last value is ended too.
    int index = 0;
    bool rowHasValue = false;
    // For "a=1\nb=2": the '=' at 1 gives value 0 "1", the LF at 3 starts key 1 "b", the '=' at 5
    // gives value 1 "2", and the NUL at 7 ends it.
    for (int position = 1; position <= length && index < count; ++position) {
        char& c = details[position];
        if (c == '=') {
            c = '\0';
            m_szDetailsValues[static_cast<std::size_t>(index)] = &c + 1;
            rowHasValue = true;
        } else if (c == '&') {
            c = '\0';
            if (++index < count) {
                m_szDetailsKeys[static_cast<std::size_t>(index)] = &c + 1;
            }
        } else if (c == '\r' || c == '\n') {
            c = '\0';
            // A line break after a row with no '=' starts no new key, so empty lines between rows
            // add nothing.
            if (rowHasValue && ++index < count) {
                m_szDetailsKeys[static_cast<std::size_t>(index)] = &c + 1;
            }
            rowHasValue = false;
        }
    }
    log->Log("done ParseDetails", 3);
}

char* KvJspResponse::GetDetails(const char* key) {
    KvLog::GetInstance()->Log(("GetDetails: " + OrEmpty(key)).c_str(), 3);
    ParseDetails();
    if (key == nullptr) {
        return nullptr;
    }
    // The search is linear and the first match wins, so a repeated key yields the value of its
    // first row.
    for (int i = 0; i < m_nDetails; ++i) {
        const char* candidate = m_szDetailsKeys[static_cast<std::size_t>(i)];
        if (candidate != nullptr && std::strcmp(candidate, key) == 0) {
            return m_szDetailsValues[static_cast<std::size_t>(i)];
        }
    }
    return nullptr;
}

char* KvJspResponse::GetDetailKey(int index) {
    ParseDetails();
    if (index < 0 || index >= m_nDetails) {
        return nullptr;
    }
    return m_szDetailsKeys[static_cast<std::size_t>(index)];
}

char* KvJspResponse::GetDetailValue(int index) {
    ParseDetails();
    if (index < 0 || index >= m_nDetails) {
        return nullptr;
    }
    return m_szDetailsValues[static_cast<std::size_t>(index)];
}

bool KvJspResponse::IsStatusOK() const { return m_szStatus != nullptr && std::strcmp(m_szStatus, "200") == 0; }

char* KvJspResponse::GetMsgPtr(int n, int* length) {
    KvLog* log = KvLog::GetInstance();
    log->Log(("GetMsgPtr: Message #" + std::to_string(n)).c_str(), 3);
    ParseDetails();
    char* found = nullptr;
    int matches = 0;
    // Walks every byte of the details, not just key starts. It counts each position where the text
    // up to the next NUL is exactly messageType, so a key that only ends in messageType matches at
    // its tail too.
    for (int position = 0; m_szDetails != nullptr && position < m_nDetailsLength; ++position) {
        char* at = m_szDetails + position;
        if (*at == '\0' || std::strcmp(at, kMessageKey) != 0) {
            continue;
        }
        // n counts from 0; matches holds the number of earlier hits.
        if (matches == n) {
            found = at;
            break;
        }
        ++matches;
    }
    if (found == nullptr) {
        log->Log("GetMsgPtr: None", 3);
        return nullptr;
    }
    log->Log(("MsgPtr: " + std::string(found)).c_str(), 3);
    // Bounded by the copy, which need not hold another line feed.
    const char* end = m_text.get() + m_nTextLength;
    const char* lineFeed = found;
    while (lineFeed < end && *lineFeed != '\n') {
        ++lineFeed;
    }
    if (length != nullptr) {
        *length = static_cast<int>(lineFeed - found);
    }
    return found;
}

void KvJspResponse::DumpResponse() {
    KvLog* log = KvLog::GetInstance();
    log->Log(("m_szStatus: " + OrEmpty(m_szStatus)).c_str(), 3);
    log->Log(("m_szName: " + OrEmpty(m_szName)).c_str(), 3);
    log->Log(("m_szDescription: " + OrEmpty(m_szDescription)).c_str(), 3);
    log->Log(("m_nDetails: " + std::to_string(m_nDetails)).c_str(), 3);
    for (int i = 0; i < m_nDetails && m_szDetailsKeys; ++i) {
        log->Log(("m_szDetailsKeys[i]: " + OrEmpty(m_szDetailsKeys[static_cast<std::size_t>(i)])).c_str(), 3);
        log->Log(("m_szDetailsValues[i]: " + OrEmpty(m_szDetailsValues[static_cast<std::size_t>(i)])).c_str(), 3);
    }
}
