#pragma once

#include <memory>

#include "sdk/KvLookupTable.h"
#include "sdk/KvSocket.h"
#include "platform/KvExport.h"

// Fills a text template: each place holder "[%name%]" within one line is
// replaced by what HandleTag writes for it, the rest is copied unchanged, and
// every piece goes out through WriteOutput. By default values come from
// m_pTable and output goes to the socket; a derived class may override either.
//
// The destructor is not virtual, so a derived generator must be destroyed as
// itself. Copying is deleted: the generator owns its template path.
class KV_SDK_EXPORT OutputGenerator {
public:
    // A template is read in pieces of at most this many characters.
    static constexpr int kMaxLineLength = 255;
    // Tags longer than this are looked up by their first kMaxTagLength characters.
    static constexpr int kMaxTagLength = 32;

    OutputGenerator() = default;
    ~OutputGenerator() = default;
    OutputGenerator(const OutputGenerator&) = delete;
    OutputGenerator& operator=(const OutputGenerator&) = delete;

    void setTemplate(const char* path);
    // Null before setTemplate.
    [[nodiscard]] const char* getTemplate() const { return m_szTemplate.get(); }
    void setSendHeaders(bool sendHeaders) { m_bSendHeaders = sendHeaders; }
    [[nodiscard]] bool getSendHeaders() const { return m_bSendHeaders; }
    void setSocket(const SOCKET& socket) { m_socket = socket; }
    [[nodiscard]] SOCKET getSocket() const { return m_socket; }

    // Writes the filled template, preceded by a minimal HTTP header when send
    // headers is on. False, with nothing written, when the template cannot be opened.
    bool ConstructOutputFromTemplate();

    // Values for the default HandleTag; not owned. The owner assigns it
    // before generating; without a table place holders produce nothing.
    KvLookupTable* m_pTable = nullptr;

protected:
    // Writes the replacement of one place holder through WriteOutput.
    virtual void HandleTag(char* tag);
    // Delivers one piece of output: by default the text up to its NUL, sent on the socket.
    virtual void WriteOutput(char* text, int length);

private:
    std::unique_ptr<char[]> m_szTemplate;
    bool m_bSendHeaders = false;
    SOCKET m_socket = INVALID_SOCKET;
};
