/*
 * Implements the base that every extension module class derives from. ParseString splits the
 * request query into at most kMaxParams owned key/value pairs, and GetCgiKey and GetCgiValue read
 * what its last successful call stored. Answer builders return new[] texts (error pages,
 * redirects), and SendBuffer writes bytes to the request's socket. Device, domain and user objects
 * are created and loaded on first use and kept until the object dies. A process-wide help viewer
 * is shared by every instance; the text, time and file helpers work only on caller buffers.
 */
#include "sdk/KvPeerModule.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <strings.h>
#include <unistd.h>
#include <sys/stat.h>

#include "device/KvSettings.h"
#include "log/KvLog.h"
#include "log/KvLogMask.h"
#include "net/KvProxyDiscovery.h"
#include "platform/KeyLibrary.h"
#include "platform/LocalTime.h"
#include "platform/PercentEncoding.h"
#include "platform/HelpViewer.h"
#include "platform/Process.h"
#include "platform/SharedLibrary.h"
#include "platform/Socket.h"
#include "sdk/KvTextCopy.h"

namespace {

// Lets FilePtr close the file on every return path of KvGetFileSize(path).
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Views into the caller's text, valid only while it lives; callers copy both parts before storing
// them.
struct Pair {
    std::string_view key;
    std::string_view value;
};

// The last "=" splits; a pair without one is all key.
Pair SplitPair(std::string_view pair) {
    // The last "=" splits, so "a=b=c" gives key "a=b" and value "c", and "flag" gives key "flag"
    // with an empty value.
    const std::size_t equals = pair.rfind('=');
    if (equals == std::string_view::npos) {
        return {pair, {}};
    }
    return {pair.substr(0, equals), pair.substr(equals + 1)};
}

// Formats the head of a redirect into buffer; false (buffer emptied) when it does not fit.
bool FormatRedirect(char* buffer, const char* target) {
    // snprintf returns the length it needed. A value of kRedirectSize or more means the Location
    // would be cut, so the buffer is emptied instead. The "?" after the target is part of the
    // head.
    const int length = std::snprintf(buffer, KvPeerModule::kRedirectSize, "HTTP/1.0 302 Found\nLocation: %s?", target);
    if (length < 0 || length >= KvPeerModule::kRedirectSize) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

// Appends text to output at *used, bounded by size (one byte kept for the
// terminator); false when text had to be cut.
bool AppendBounded(char* output, std::size_t size, std::size_t* used, std::string_view text) {
    // Requires *used to be below size; e.g. size 8 and used 5 leave room for 2, so "xyz" copies
    // "xy" and returns false. The terminator is written every time.
    const std::size_t room = size - 1 - *used;
    const std::size_t length = std::min(room, text.size());
    std::memcpy(output + *used, text.data(), length);
    *used += length;
    output[*used] = '\0';
    return length == text.size();
}

void FormatLocalTime(std::int32_t time, char* output, const char* format) {
    // Emptied first, so a time that cannot be converted, or a strftime result too long for
    // kTimeTextSize bytes, leaves "".
    output[0] = '\0';
    const std::time_t seconds = time;
    const std::optional<std::tm> local = platform::LocalTime(seconds);
    if (!local) {
        return;
    }
    if (std::strftime(output, KvPeerModule::kTimeTextSize, format, &*local) == 0) {
        output[0] = '\0';
    }
}

// The help viewer, looked for once. A failed search is remembered until the
// names are replaced.
platform::HelpViewer& HelpViewerInstance() {
    static platform::HelpViewer* viewer = new platform::HelpViewer();  // never destroyed: late threads may still ask
    return *viewer;
}

}  // namespace

KvPeerModule::KvPeerModule() = default;

KvPeerModule::~KvPeerModule() {
    m_pBrokerAddress.reset();
    m_pDevice.reset();
    m_pDomain.reset();
    m_pUser.reset();
    DeallocStrings();
}

// The proxy set-up runs before the configuration load. The load's result is ignored, so callers
// get the same object whatever the settings hold.
KvDevice* KvPeerModule::GetDevice() {
    if (!m_pDevice) {
        m_pDevice = std::make_unique<KvDevice>();
        kv::KvInitDeviceProxy(*m_pDevice);
        (void)m_pDevice->LoadConfiguration();
    }
    return m_pDevice.get();
}

char* KvPeerModule::GetJspDetails(KvJspResponse* response, const char* key) {
    if (response == nullptr) {
        return nullptr;
    }
    // A null response returns null without touching m_bDetailsMissing. A missing key logs it and
    // sets the flag, which is never cleared here.
    if (char* value = response->GetDetails(key)) {
        return value;
    }
    KvLog::GetInstance()->LogString("GetJspDetails - No Details for key: ", key, 3);
    m_bDetailsMissing = true;
    return nullptr;
}

// Example: "kv.chm" and "a.htm" give "mk:@MSITStore:kv.chm::/a.htm". A null part counts as empty,
// and an address of kHelpAddressSize characters or more comes back empty.
std::string KvPeerModule::FormatHelpAddress(const char* helpFile, const char* topic) {
    std::string address = "mk:@MSITStore:";
    address += helpFile != nullptr ? helpFile : "";
    address += "::/";
    address += topic != nullptr ? topic : "";
    if (address.size() >= static_cast<size_t>(kHelpAddressSize)) {
        return {};
    }
    return address;
}

void KvPeerModule::LaunchHelp(const char* helpFile, const char* topic) {
    const std::string address = FormatHelpAddress(helpFile, topic);
    if (address.empty()) {
        // A cut address would open some other topic, or none.
        KvLog::GetInstance()->LogString("LaunchHelp: help address too long", helpFile, 1);
        return;
    }
    platform::HelpViewer& viewer = HelpViewerInstance();
    // Only a failed start is logged, together with the program Find reports, or "" when none is
    // found.
    if (viewer.Show(address) == platform::HelpViewer::ShowResult::kFailed) {
        const std::optional<std::string> found = viewer.Find();
        KvLog::GetInstance()->LogString("LaunchHelp: cannot start", found ? found->c_str() : "", 1);
    }
}

void KvPeerModule::SetHelpViewers(std::vector<std::string> programs) {
    HelpViewerInstance().SetNames(std::move(programs));
}

// Example: an address inside /opt/kv/libFoo.so gives "/opt/kv"; "" when the platform cannot name
// the containing file.
std::string KvPeerModule::LibraryFolder(const void* address) {
    const std::string file = platform::SharedLibrary::FileContaining(address);
    return file.empty() ? std::string() : std::filesystem::path(file).parent_path().string();
}

// Same lazy pattern as GetDevice: Load's -1 is ignored, and the domain's getters then return null
// for the missing identifiers.
KvDomain* KvPeerModule::GetDomain() {
    if (!m_pDomain) {
        m_pDomain = std::make_unique<KvDomain>();
        (void)m_pDomain->Load();
    }
    return m_pDomain.get();
}

// Created and loaded once; later calls return the same user, including any changes made to it.
KvUser* KvPeerModule::GetUser() {
    if (!m_pUser) {
        m_pUser = std::make_unique<KvUser>();
        (void)m_pUser->Load();
    }
    return m_pUser.get();
}

void KvPeerModule::DeallocStrings() {
    // Every slot is released, not just the first m_nParams, so no text from an earlier, longer
    // query is left behind.
    for (auto& key : m_szKeys) {
        key.reset();
    }
    for (auto& value : m_szValues) {
        value.reset();
    }
}

void KvPeerModule::ParseString(const char* query) {
    // A null or empty query returns before anything is reset, so the pairs of the previous call
    // stay readable.
    if (query == nullptr || *query == '\0') {
        return;
    }
    const std::string_view text(query);
    KvLog* log = KvLog::GetInstance();

    // Credentials after "creds=" never reach the log.
    log->LogString("ParseString: ", kv::MaskCredentials(text).c_str(), 3);

    m_nParams = 0;
    DeallocStrings();
    std::size_t start = 0;
    // Pairs beyond kMaxParams are dropped. Example: "a=1&b&c=x=y" stores ("a","1"), ("b","") and
    // ("c=x","y"); values are not percent-decoded here.
    while (m_nParams < kMaxParams) {
        std::size_t end = text.find('&', start);
        // A trailing "&" still yields a pair: "a=1&" stores ("a","1") and then a pair with empty
        // key and value.
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        const Pair pair = SplitPair(text.substr(start, end - start));
        m_szKeys[static_cast<std::size_t>(m_nParams)] = kv::KvCopyText(pair.key);
        m_szValues[static_cast<std::size_t>(m_nParams)] = kv::KvCopyText(pair.value);
        ++m_nParams;
        if (last) {
            break;
        }
        start = end + 1;
    }
    log->Log("Done ParseString", 3);
}

char* KvPeerModule::GetCgiKey(int index) {
    // Indexes from 0 to m_nParams - 1 are valid; any other index, and any index before a query has
    // been parsed, gives null.
    if (index < 0 || index >= m_nParams) {
        return nullptr;
    }
    return m_szKeys[static_cast<std::size_t>(index)].get();
}

char* KvPeerModule::GetCgiValue(int index) {
    if (index < 0 || index >= m_nParams) {
        return nullptr;
    }
    return m_szValues[static_cast<std::size_t>(index)].get();
}

char* KvPeerModule::GetCgiValue(const char* key) {
    if (key == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < m_nParams; ++i) {
        const char* candidate = m_szKeys[static_cast<std::size_t>(i)].get();
        // Keys compare case-insensitively and the first match in query order wins, so "Target"
        // also finds a "target" key.
        if (candidate != nullptr && strcasecmp(candidate, key) == 0) {
            return m_szValues[static_cast<std::size_t>(i)].get();
        }
    }
    return nullptr;
}

int KvPeerModule::SendBuffer(const char* buffer, std::uint32_t length) {
    // Without a request it logs and returns 0, the same result as a failed send.
    if (m_pRequest == nullptr) {
        KvLog::GetInstance()->Log("SendBuffer: no request to send on", 1);
        return 0;
    }
    return SendBuffer(buffer, length, m_pRequest->socket);
}

int KvPeerModule::SendBuffer(const char* buffer, std::uint32_t length, const SOCKET& socket) {
    KvLog* log = KvLog::GetInstance();
    log->LogNumber("Want to send: ", static_cast<std::int32_t>(length), 4);
    std::uint32_t total = 0;
    // Partial sends are continued from total until every byte is out; length 0 returns 1 without
    // sending. On an error, the bytes already sent stay sent and 0 is returned.
    while (total < length) {
        const long sent = platform::SendSome(socket, buffer + total, length - total);
        if (sent < 0) {
            log->LogNumber("SendFile SOCKET_ERROR: ", platform::LastSocketError(), 3);
            return 0;
        }
        log->LogNumber("Sent: ", static_cast<std::int32_t>(sent), 4);
        total += static_cast<std::uint32_t>(sent);
    }
    return 1;
}

char* KvPeerModule::GetCgiErrorReturn(const char* message, int code) {
    const char* text = message != nullptr ? message : "";
    KvLog::GetInstance()->LogString("RegturnCgiError: ", text, 3);
    // make_unique<char[]> allocates with new[], so after release the text matches DeallocMem's
    // delete[]. snprintf cuts a message that does not fit kErrorReturnSize, and a null message
    // gives an empty body.
    auto answer = std::make_unique<char[]>(kErrorReturnSize);
    std::snprintf(answer.get(), kErrorReturnSize, "HTTP/1.0 200 OK\n%s: %d\n\n<html>%s</html>\n", kErrorHeaderName,
                  code, text);
    return answer.release();
}

char* KvPeerModule::GetRedirectURL(const char* defaultTarget) {
    auto answer = std::make_unique<char[]>(kRedirectSize);
    answer[0] = '\0';
    // Reads the pairs of the last ParseString call: a non-empty "target" is decoded and preferred.
    // If it does not fit, defaultTarget is tried.
    const char* target = GetCgiValue("target");
    if (target != nullptr && *target != '\0') {
        const std::unique_ptr<char[]> decoded(URLDecode(target, false));
        if (FormatRedirect(answer.get(), decoded.get())) {
            return answer.release();
        }
        KvLog::GetInstance()->LogString("GetRedirectURL: target too long, ignored", decoded.get(), 1);
    }
    // When the default is null or too long, the answer is an allocated empty text that the caller
    // must still free.
    if (defaultTarget != nullptr && !FormatRedirect(answer.get(), defaultTarget)) {
        KvLog::GetInstance()->LogString("GetRedirectURL: default target too long, ignored", defaultTarget, 1);
    }
    return answer.release();
}

void KvPeerModule::ParseResponse(const char* text, KvLookupTable* table) {
    if (text == nullptr || *text == '\0' || table == nullptr) {
        return;
    }
    KvLog::GetInstance()->LogString("KvJyModule::ParseResponse: ", text, 3);
    const std::string_view answer(text);
    std::size_t start = 0;
    for (int inserted = 0; inserted < kMaxParams; ++inserted) {
        // A pair ends at "&" or at a newline. The final piece without a separator is dropped, so
        // "a=1&b=2" stores only a, while "a=1&b=2\n" stores both.
        const std::size_t end = answer.find_first_of("&\n", start);
        if (end == std::string_view::npos) {
            break;  // a pair without its separator is not a complete pair
        }
        const Pair pair = SplitPair(answer.substr(start, end - start));
        // Insert needs terminated texts, hence the std::string copies; a repeated key replaces the
        // earlier value, and pairs beyond kMaxParams are ignored.
        table->Insert(std::string(pair.key).c_str(), std::string(pair.value).c_str());
        start = end + 1;
    }
}

void KvPeerModule::MakeContentEntry(const char* name, const char* value) {
    if (name == nullptr || value == nullptr) {
        return;
    }
    KvSettings* settings = KvSettings::Instance();
    // One byte more than the list may hold, so a stored list that is already
    // too long is seen as such rather than read cut and written back cut.
    char stored[kMaxContentVersionsLength + 2] = {};
    settings->GetSetting("ContentVersions", stored, sizeof stored);

    std::string list;
    // A stored "0" counts as an empty list. Examples: stored "0" with name "Foo" gives "Foo";
    // stored "Foo" with name "Bar" gives "Foo,Bar". A name found anywhere in the stored text
    // leaves the list as it is.
    if (std::strcmp(stored, "0") == 0) {
        list = name;
    } else if (std::strstr(stored, name) != nullptr) {
        list = stored;
    } else {
        list = std::string(stored) + "," + name;
    }
    // A list that would exceed kMaxContentVersionsLength is not written back, yet the name's own
    // setting is still stored below.
    if (list.size() > static_cast<std::size_t>(kMaxContentVersionsLength)) {
        KvLog::GetInstance()->LogString("MakeContentEntry: ContentVersions full, not listed", name, 1);
    } else if (list != stored) {
        settings->SetSetting("ContentVersions", list.c_str());
    }
    settings->SetSetting(name, value);
}

void KvPeerModule::PerformDigestOnFile(const char* path, char* output, int size) {
    (void)platform::DigestFile(path, output, size);
}

char* KvPeerModule::URLDecode(const char* text, bool keepSeparators) {
    if (text == nullptr) {
        return nullptr;
    }
    // "&" and "=" stay encoded for callers that split the result into pairs.
    static constexpr std::string_view kSeparators[] = {"%26", "%3D"};
    KvLog* log = KvLog::GetInstance();
    // Logs each escape it reads, its digits and, when it forms a byte, that byte's value, all at
    // level 4.
    const auto trace = [&](const platform::PercentEscape& escape) {
        log->LogString("URLDecode decoding first 2 chars", text + escape.at + 1, 4);
        log->LogString("URLDecode hexstr=: ", ("0x" + std::string(escape.digits)).c_str(), 4);
        if (escape.byte) {
            log->LogNumber("URLDecode char from hexstr= ", *escape.byte, 4);
        }
    };
    const std::string decoded = platform::PercentDecode(
        text,
        {platform::EscapeReading::kLeadingDigits, platform::PlusSign::kMeansSpace,
         keepSeparators ? std::span<const std::string_view>(kSeparators) : std::span<const std::string_view>(), trace});
    // The caller owns the returned copy; callers here hold it in unique_ptr<char[]>.
    return kv::KvCopyText(decoded).release();
}

void KvPeerModule::UnEsc(char* text) {
    if (text == nullptr) {
        return;
    }
    // Decodes in place: "+" becomes a space as well as escapes being decoded.
    const std::string decoded =
        platform::PercentDecode(text, {platform::EscapeReading::kLoose, platform::PlusSign::kMeansSpace});
    // Never longer than the text, so it fits where the text was.
    std::memcpy(text, decoded.c_str(), decoded.size() + 1);
}

char KvPeerModule::Esc2Char(const char* digits) {
    // Exactly two characters are read from digits, so the pointer must have at least that many. A
    // "+" among them is left as it is.
    const char escape[] = {'%', digits[0], digits[1]};
    return platform::PercentDecode(std::string_view(escape, sizeof escape),
                                   {platform::EscapeReading::kLoose, platform::PlusSign::kStays})[0];
}

bool KvPeerModule::Replace(const char* source, const char* find, const char* replacement, char* output,
                           int outputSize) {
    // A null output or a size of 0 or less returns false with nothing written; otherwise output
    // always ends terminated.
    if (output == nullptr || outputSize <= 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(outputSize);
    std::size_t used = 0;
    output[0] = '\0';
    if (source == nullptr) {
        return true;
    }
    const std::string_view text(source);
    // A null source gives "" and true. A null or empty find copies the source unchanged, a null
    // replacement deletes each match.
    const std::string_view pattern(find != nullptr ? find : "");
    const std::string_view substitute(replacement != nullptr ? replacement : "");
    bool complete = true;
    std::size_t start = 0;
    if (!pattern.empty()) {
        // Matches are replaced left to right without overlap: "aaa" with find "aa" and replacement
        // "b" gives "ba".
        for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, start)) {
            // Once any piece is cut, complete stays false. Later pieces then add nothing, because
            // the buffer is already full.
            complete = AppendBounded(output, size, &used, text.substr(start, at - start)) && complete;
            complete = AppendBounded(output, size, &used, substitute) && complete;
            start = at + pattern.size();
        }
    }
    return AppendBounded(output, size, &used, text.substr(start)) && complete;
}

char* KvPeerModule::RotString(const char* text) {
    // Per thread, so that callers on different threads do not race on it.
    thread_local char rotated[kRotStringSize];
    std::size_t i = 0;
    for (; text != nullptr && i + 1 < sizeof rotated && text[i] != '\0'; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Clearing bit 0x20 maps lower case onto upper case, so letters come out in upper case:
        // "abc" gives "NOP", "Hello!" gives "URYYB!". Other bytes are copied, and at most
        // kRotStringSize - 1 of them are kept.
        const unsigned char upper = byte & static_cast<unsigned char>(~0x20u);
        rotated[i] = upper >= 'A' && upper <= 'Z' ? static_cast<char>('A' + (upper - 'A' + 13) % 26)
                                                  : static_cast<char>(byte);
    }
    rotated[i] = '\0';
    return rotated;
}

void KvPeerModule::FormatDate(std::int32_t time, char* output) {
    if (output == nullptr) {
        return;
    }
    output[0] = '\0';
    // A time of 0 or less leaves output empty. Output must hold kTimeTextSize bytes.
    if (time > 0) {
        FormatLocalTime(time, output, "%m.%d.%y");
    }
}

void KvPeerModule::FormatTime(std::int32_t time, char* output) {
    if (output == nullptr) {
        return;
    }
    // Unlike FormatDate there is no check for zero, so 0 formats the start of the epoch in local
    // time.
    FormatLocalTime(time, output, "%Y-%m-%d %H:%M:%S");
}

long KvPeerModule::KvGetFileSize(int fd) {
    struct stat status {};
    // -1 when fstat fails. The log clamps the size to INT32_MAX, since LogNumber takes a 32-bit
    // value.
    if (::fstat(fd, &status) != 0) {
        return -1;
    }
    const long size = static_cast<long>(status.st_size);
    KvLog::GetInstance()->LogNumber("file size= ", static_cast<std::int32_t>(std::min<long>(size, INT32_MAX)), 3);
    return size;
}

long KvPeerModule::KvGetFileSize(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    const FilePtr file(std::fopen(path, "r"));
    if (!file) {
        return 0;
    }
    // A null path, a file that cannot be opened and a failed fstat all give 0, the same as an
    // empty file.
    return std::max(KvGetFileSize(::fileno(file.get())), 0L);
}

int KvPeerModule::KvGetFileModifyDateAndSize(const char* path, int& size, char* timeText) {
    if (path == nullptr || timeText == nullptr) {
        return EINVAL;
    }
    // The path is percent-decoded before stat, so encoded characters such as "%20" in it are
    // resolved.
    const std::unique_ptr<char[]> decoded(URLDecode(path, false));
    struct stat status {};
    if (::stat(decoded.get(), &status) != 0) {
        const int error = errno;
        KvLog* log = KvLog::GetInstance();
        log->LogNumber("Error getting modified date! Error is", error, 3);
        log->LogString("Path = ", decoded.get(), 3);
        // On failure the errno value is returned and size and timeText are left untouched; null
        // arguments give EINVAL.
        return error;
    }
    // size is clamped to INT_MAX, and timeText receives the modification time as decimal seconds
    // since the epoch, cut to kTimeTextSize.
    size = static_cast<int>(std::min<off_t>(status.st_size, INT_MAX));
    std::snprintf(timeText, kTimeTextSize, "%ld", static_cast<long>(status.st_mtime));
    return 0;
}
