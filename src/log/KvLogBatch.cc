#include "log/KvLogBatch.h"

#include <exception>

#include "log/KvLog.h"

namespace kv {

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

KvLogBatch::~KvLogBatch() {
    try {
        Write();
    } catch (const std::exception&) {
        // A destructor lets nothing out; the entries are lost, as a failed
        // entry is.
    }
}

void KvLogBatch::Log(const char* message, int level) {
    if (KvLog::GetInstance()->GetLogLevel() >= level) {
        m_lines += KvLog::MakeLine(message);
    }
}

void KvLogBatch::LogString(const char* message, const char* text, int level) {
    // A composite entry: made at the call's level, written as level 3.
    if (KvLog::GetInstance()->GetLogLevel() >= level) {
        Log((std::string(OrEmpty(message)) + ": " + OrEmpty(text)).c_str(), 3);
    }
}

void KvLogBatch::LogNumber(const char* message, int32_t number, int level) {
    if (KvLog::GetInstance()->GetLogLevel() >= level) {
        Log((OrEmpty(message) + std::to_string(number)).c_str(), 3);
    }
}

bool KvLogBatch::Write() {
    if (m_lines.empty()) {
        return true;
    }
    const bool written = KvLog::GetInstance()->WriteLines(m_lines);
    m_lines.clear();
    return written;
}

}  // namespace kv
