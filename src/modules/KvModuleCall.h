#pragma once

#ifndef KV_CORE_INTERNAL
#error "a header of the agent's core: extension modules include kvsdk.h"
#endif

#include <functional>
#include <stdexcept>
#include <string>

#include "platform/SharedLibrary.h"
#include "sdk/KvModuleExport.h"
#include "sdk/tagREQUEST.h"

class KvDataLock;
class KvDevice;

class KvUser;

namespace kv {

class KvModule;

// A standard exception that a module (or a hook of its call) threw, carried
// out of the call once the module's object and library are gone, so that the
// catcher never touches code of an unloaded library. what() is the module's
// own text.
class KvModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One call of an extension module: wait while its table entry is locked and
// count the call, load the library, resolve the exports, make the module
// object, run its execute method on the request record, let the caller use
// the answer, then free the answer, the object and the library and lower the
// count. Every step after loading is undone by an owner, also when the module
// throws. The request router and the device-message calls both use it.
class KvModuleCall {
public:
    enum class Result {
        Called,         // the execute method ran
        LoadFailed,     // the library could not be loaded; see GetLoadError
        MissingExport,  // a required export is missing (see AnswerRelease)
        NoObject,       // ConstructKvModule or GetExecuteMethod gave nothing
        WrongSdk,       // built with an SDK version the agent does not serve
    };
    enum class LoadFrom {
        Path,         // exactly the file named (the router: the request's path)
        SearchOrder,  // a bare name through the library search order (device messages)
    };

    // Who frees the execute method's answer.
    enum class AnswerRelease {
        // DeallocMem must be exported, or the module is not called (the
        // router, which sends the answer and must give it back).
        Required,
        // A module without DeallocMem is called all the same and keeps its
        // answer (device messages, which only log it).
        WhenExported,
    };

    // entry and device must outlive the call. The request record handed to
    // Run gets device and dataLock (when not null) before the module runs.
    KvModuleCall(KvModule& entry, std::string library, LoadFrom from, AnswerRelease release, KvDevice& device,
                 KvDataLock* dataLock);
    KvModuleCall(const KvModuleCall&) = delete;
    KvModuleCall& operator=(const KvModuleCall&) = delete;

    // Runs once the library is loaded, before its exports are looked up.
    void SetAfterLoad(std::function<void()> hook) { m_afterLoad = std::move(hook); }
    // Runs after the exports are resolved, before the module object is made.
    void SetBeforeCreate(std::function<void()> hook) { m_beforeCreate = std::move(hook); }
    // Runs once the module object is made, before its execute method.
    void SetAfterCreate(std::function<void()> hook) { m_afterCreate = std::move(hook); }
    // Runs with the execute method's answer (may be null) while the answer,
    // the object and the library still live.
    void SetAnswerHandler(std::function<void(char* answer)> hook) { m_onAnswer = std::move(hook); }

    // Performs the call. Throws KvModuleError, after every clean-up step,
    // when the module or a hook threw.
    Result Run(char* query, tagREQUEST* request);

    // Inside the answer handler: whether the module exports GetUserObject,
    // and what it returns for this call's object (null when not exported).
    [[nodiscard]] bool HasUserObject() const { return m_getUserObject != nullptr; }
    [[nodiscard]] KvUser* GetUserObject() const;

    [[nodiscard]] const std::string& GetLoadError() const { return m_szLoadError; }
    // The required exports the library lacks (after MissingExport), by name.
    [[nodiscard]] const std::string& GetMissingExports() const { return m_szMissingExports; }

    // Tells the operator why a call did not run (level 1): the loader's text,
    // the missing exports, the SDK version. Nothing for Called.
    void LogFailure(Result result) const;
    // Tells the operator a module threw (level 1), with the exception's text.
    void LogThrow(const KvModuleError& error) const;

private:
    Result RunLoaded(char* query, tagREQUEST* request);
    // Keeps a failure on the table entry (for the status page), or that a
    // call ran.
    void RecordOutcome(Result result);

    KvModule& m_entry;
    const std::string m_szLibrary;
    const LoadFrom m_loadFrom;
    const AnswerRelease m_answerRelease;
    KvDevice& m_device;
    KvDataLock* const m_dataLock;
    std::function<void()> m_afterLoad;
    std::function<void()> m_beforeCreate;
    std::function<void()> m_afterCreate;
    std::function<void(char*)> m_onAnswer;

    platform::SharedLibrary m_library;
    KvGetUserObjectFn m_getUserObject = nullptr;
    KvPeerModule* m_pObject = nullptr;  // set while the object lives
    std::string m_szLoadError;
    std::string m_szMissingExports;
    int m_nSdkVersion = 0;
};

}  // namespace kv
