#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/KvJspResponse.h"
#include "device/KvBrokerAddress.h"
#include "device/KvDevice.h"
#include "platform/KvExport.h"
#include "sdk/KvDomain.h"
#include "sdk/KvLookupTable.h"
#include "sdk/KvNetUtil.h"
#include "sdk/KvSocket.h"
#include "sdk/KvUser.h"
#include "sdk/tagREQUEST.h"

// Base class of every extension module's own module class: splits the query
// of a request into parameters, sends answers on the request's connection,
// builds short HTTP answers, reads key=value answers, and offers the string,
// time and file utilities that modules share.
//
// Texts that a member returns as newly allocated (URLDecode, GetCgiErrorReturn,
// GetRedirectURL) belong to the caller, who frees them with delete[].
//
// Copying is deleted: the object owns its parameter texts and its domain and
// user objects.
class KV_SDK_EXPORT KvPeerModule {
public:
    static constexpr int kMaxParams = 100;
    static constexpr int kErrorReturnSize = 4096;
    static constexpr int kRedirectSize = 256;
    // The "ContentVersions" list holds at most this many characters.
    static constexpr int kMaxContentVersionsLength = 255;
    static constexpr int kRotStringSize = 128;
    // Output buffers of FormatDate, FormatTime and KvGetFileModifyDateAndSize.
    static constexpr int kTimeTextSize = 32;
    // Name of the header line that carries the code in GetCgiErrorReturn.
    static constexpr const char* kErrorHeaderName = "Error-Code";
    // Size of the help address buffer; a longer address is not opened.
    static constexpr int kHelpAddressSize = 512;

    KvPeerModule();
    virtual ~KvPeerModule();
    KvPeerModule(const KvPeerModule&) = delete;
    KvPeerModule& operator=(const KvPeerModule&) = delete;

    [[nodiscard]] tagREQUEST* GetRequestObj() const { return m_pRequest; }
    // Created and loaded on first use, then cached; used even when a setting is missing.
    [[nodiscard]] KvDomain* GetDomain();
    [[nodiscard]] KvUser* GetUser();
    [[nodiscard]] KvDevice* GetDevice();

    // Splits the query at "&" into at most kMaxParams key=value pairs (the
    // last "=" of a pair splits it). Keys and values are kept as they stand,
    // undecoded. A null or empty query keeps the previous parameters.
    void ParseString(const char* query);
    [[nodiscard]] int GetNumQueryParams() const { return m_nParams; }
    // Null for an index out of range. Valid until the next ParseString.
    [[nodiscard]] char* GetCgiKey(int index);
    [[nodiscard]] char* GetCgiValue(int index);
    // Value of the first parameter whose key matches ignoring ASCII case, or null.
    [[nodiscard]] virtual char* GetCgiValue(const char* key);

    // Sends all length bytes on the request's socket; 1 on success, 0 on a
    // socket error (or when there is no request).
    int SendBuffer(const char* buffer, std::uint32_t length);
    // The same on the given socket. A closed peer gives 0, never SIGPIPE.
    static int SendBuffer(const char* buffer, std::uint32_t length, const SOCKET& socket);

    // A new kErrorReturnSize-byte HTTP 200 answer carrying the code in the
    // kErrorHeaderName header and the message in the body; a message too long
    // for the buffer is cut.
    [[nodiscard]] char* GetCgiErrorReturn(const char* message, int code);
    // A new kRedirectSize-byte buffer holding "HTTP/1.0 302 Found\nLocation: <target>?"
    // for the decoded "target" parameter, else the default target, else empty.
    // A target that does not fit (more than 225 characters) counts as absent.
    [[nodiscard]] char* GetRedirectURL(const char* defaultTarget);
    // Inserts the pairs of a broker-style answer into table: pairs end at "&"
    // or a line feed; a last pair without either is dropped. At most kMaxParams.
    static void ParseResponse(const char* text, KvLookupTable* table);
    // The detail key of a parsed broker answer (owned by the response); null
    // for a null response, and when the detail is missing (logged, and the
    // details-missing flag set).
    [[nodiscard]] char* GetJspDetails(KvJspResponse* response, const char* key);
    [[nodiscard]] bool GetDetailsMissing() const { return m_bDetailsMissing; }

    // Opens topic of a compiled help file in the help viewer. The viewer is
    // looked for once; when none is found, this and later calls do nothing.
    static void LaunchHelp(const char* helpFile, const char* topic);
    // The help address "mk:@MSITStore:<file>::/<topic>"; empty when it would
    // not fit kHelpAddressSize bytes.
    [[nodiscard]] static std::string FormatHelpAddress(const char* helpFile, const char* topic);
    // Replaces the viewers looked for by name (first found wins; see
    // platform::HelpViewer) and forgets an earlier search. By default
    // "xchm", then "kchmviewer" on Linux; "hhctrl.ocx" on Windows, after
    // the library its registry key names.
    static void SetHelpViewers(std::vector<std::string> programs);

    // The folder of the loaded library that holds address (a function of
    // the module gives the module's own folder); empty when the system
    // cannot tell.
    [[nodiscard]] static std::string LibraryFolder(const void* address);

    // Adds name to "ContentVersions" (unless the list already holds it as a
    // substring) and writes the setting name=value. A list that would pass
    // kMaxContentVersionsLength characters is left unchanged.
    void MakeContentEntry(const char* name, const char* value);
    // Writes a digest of the file's contents into output (size bytes).
    void PerformDigestOnFile(const char* path, char* output, int size);

    // String utilities.
    // A new decoded text, or null for null. With keepSeparators, "%26" and
    // "%3D" (upper-case D only) stay encoded.
    [[nodiscard]] static char* URLDecode(const char* text, bool keepSeparators);
    // Decodes "+" and "%xx" in place; a "%" within two bytes of the end stays.
    void UnEsc(char* text);
    // The byte that two hexadecimal digit characters denote.
    [[nodiscard]] char Esc2Char(const char* digits);
    // Writes source with every occurrence of find replaced into output
    // (outputSize bytes, always terminated; a longer result is cut). An
    // empty or null find replaces nothing. False when the result was cut.
    static bool Replace(const char* source, const char* find, const char* replacement, char* output, int outputSize);
    // Rotates the letters by 13 places, in upper case, into a buffer of
    // kRotStringSize bytes owned by the calling thread and reused by its next
    // call. Text beyond kRotStringSize - 1 characters is cut.
    static char* RotString(const char* text);
    // Local time as "%m.%d.%y", or empty for a time not above 0.
    static void FormatDate(std::int32_t time, char* output);
    // Local time as "%Y-%m-%d %H:%M:%S".
    static void FormatTime(std::int32_t time, char* output);

    // File utilities.
    // Size of an open file; -1 when the descriptor is not open.
    long KvGetFileSize(int fd);
    // Size of a file; 0 when it cannot be opened.
    long KvGetFileSize(const char* path);
    // For a URL-encoded path: size and modification time (decimal seconds
    // since 1970, into kTimeTextSize bytes); 0, or the system error number
    // with both outputs unchanged.
    int KvGetFileModifyDateAndSize(const char* path, int& size, char* timeText);

protected:
    // Frees every key and value; the count stays as it was.
    void DeallocStrings();

    // Every module class implements it; the agent never calls it. It keeps
    // the base abstract, so only a module's own class is ever made.
    virtual void ModuleReserved() = 0;

    std::array<std::unique_ptr<char[]>, kMaxParams> m_szKeys;
    std::array<std::unique_ptr<char[]>, kMaxParams> m_szValues;
    int m_nParams = 0;
    std::unique_ptr<KvBrokerAddress> m_pBrokerAddress;  // made by a module class that needs it
    std::unique_ptr<KvDevice> m_pDevice;
    std::unique_ptr<KvDomain> m_pDomain;
    std::unique_ptr<KvUser> m_pUser;
    KvNetUtil m_netUtil;               // the module's own broker requests (GetUrlData)
    tagREQUEST* m_pRequest = nullptr;  // set by the derived class; not owned
    bool m_bDetailsMissing = false;
};
