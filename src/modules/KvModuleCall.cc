/*
 * Runs one call of a module: it loads the module's library, resolves the SDK exports, builds the
 * module object, passes it the query and request, and unloads everything before returning. Run
 * wraps this in the entry's use count and a crash scope, and turns the result or a thrown
 * exception into the entry's failure record. RunLoaded does the work between load and unload,
 * calling the optional hooks at fixed points. LogFailure and LogThrow write an outcome to the
 * debug log at level 1.
 */
#include "modules/KvModuleCall.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "log/KvLog.h"
#include "modules/KvModule.h"
#include "platform/CrashScope.h"

namespace kv {

namespace {

// Lowers the entry's use count however the call ends.
class UseCountGuard {
public:
    // Entering blocks while an upgrade or shutdown holds the entry locked. The destructor lowers
    // the count on every exit from Run's inner block, early return and exceptions included.
    explicit UseCountGuard(KvModule& entry) : m_entry(entry) { m_entry.WaitAndEnter(); }
    ~UseCountGuard() { m_entry.Leave(); }
    UseCountGuard(const UseCountGuard&) = delete;
    UseCountGuard& operator=(const UseCountGuard&) = delete;

private:
    KvModule& m_entry;
};

}  // namespace

KvModuleCall::KvModuleCall(KvModule& entry, std::string library, LoadFrom from, AnswerRelease release, KvDevice& device,
                           KvDataLock* dataLock)
    : m_entry(entry),
      m_szLibrary(std::move(library)),
      m_loadFrom(from),
      m_answerRelease(release),
      m_device(device),
      m_dataLock(dataLock) {}

KvUser* KvModuleCall::GetUserObject() const {
    if (m_getUserObject == nullptr || m_pObject == nullptr) {
        return nullptr;
    }
    return m_getUserObject(m_pObject);
}

KvModuleCall::Result KvModuleCall::Run(char* query, tagREQUEST* request) {
    std::optional<std::string> failure;
    Result result = Result::Called;
    {
        const UseCountGuard counted(m_entry);
        // From loading (the library's constructors run) to unloading: a crash
        // in between names the module. The entry's name lives with the table.
        const platform::CrashScope inModule(m_entry.GetName().c_str());
        m_library = m_loadFrom == LoadFrom::Path ? platform::SharedLibrary::OpenPath(m_szLibrary)
                                                 : platform::SharedLibrary::OpenByName(m_szLibrary);
        if (!m_library) {
            // The error text is kept for RecordOutcome and LogFailure. The guard and crash scope
            // still end on this return.
            m_szLoadError = m_library.Error();
            RecordOutcome(Result::LoadFailed);
            return Result::LoadFailed;
        }
        try {
            result = RunLoaded(query, request);
            RecordOutcome(result);
        } catch (const std::exception& error) {
            // Copied now: the exception object may live in the module's code.
            failure = error.what();
        } catch (...) {
            // Only standard exceptions are expected; anything else would end
            // the thread, and with it the agent.
            failure = "module threw a non-standard exception";
        }
        // Cleared before the library is closed, so a later GetUserObject returns null. Assigning
        // an empty library closes the handle.
        m_getUserObject = nullptr;
        m_library = platform::SharedLibrary();
    }
    // Recorded and rethrown only after the inner block ends, by which point the use count is
    // lowered and the library closed. The caller gets a KvModuleError carrying the copied text.
    if (failure) {
        m_entry.RecordFailure(KvModuleFailure::Kind::kThrew, "threw: " + *failure);
        throw KvModuleError(*failure);
    }
    return result;
}

void KvModuleCall::RecordOutcome(Result result) {
    // Called marks an earlier failure as followed by a finished call. Every other result replaces
    // the entry's failure with a kind and with a reason built from the texts that Run or RunLoaded
    // kept.
    switch (result) {
        case Result::Called:
            m_entry.RecordCall();
            return;
        case Result::LoadFailed:
            m_entry.RecordFailure(KvModuleFailure::Kind::kCannotLoad, "cannot load: " + m_szLoadError);
            return;
        case Result::MissingExport:
            m_entry.RecordFailure(KvModuleFailure::Kind::kMissingExports, "missing exports: " + m_szMissingExports);
            return;
        case Result::NoObject:
            m_entry.RecordFailure(KvModuleFailure::Kind::kNoObject, "made no module object");
            return;
        case Result::WrongSdk:
            m_entry.RecordFailure(KvModuleFailure::Kind::kRefusedSdk,
                                  "refused: built with SDK version " + std::to_string(m_nSdkVersion) +
                                      ", this agent serves " + std::to_string(kvsdk::kSdkVersion));
            return;
    }
}

KvModuleCall::Result KvModuleCall::RunLoaded(char* query, tagREQUEST* request) {
    if (m_afterLoad) {
        m_afterLoad();
    }
    const auto construct = m_library.Resolve<KvConstructKvModuleFn>(kvsdk::kConstructKvModuleExport);
    const auto destroy = m_library.Resolve<KvDestroyKvModuleFn>(kvsdk::kDestroyKvModuleExport);
    const auto getExecute = m_library.Resolve<KvGetExecuteMethodFn>(kvsdk::kGetExecuteMethodExport);
    const auto dealloc = m_library.Resolve<KvDeallocMemFn>(kvsdk::kDeallocMemExport);
    m_getUserObject = m_library.Resolve<KvGetUserObjectFn>(kvsdk::kGetUserObjectExport);
    const auto sdkVersion = m_library.Resolve<KvModuleSdkVersionFn>(kvsdk::kModuleSdkVersionExport);
    // DeallocMem is demanded only under AnswerRelease::Required.
    const bool deallocMissing = dealloc == nullptr && m_answerRelease == AnswerRelease::Required;
    if (construct == nullptr || destroy == nullptr || getExecute == nullptr || deallocMissing) {
        // Names are joined by single spaces in this fixed order. With construct and destroy both
        // missing, the text becomes the construct name, a space, then the destroy name.
        const std::pair<bool, const char*> required[] = {
            {construct == nullptr, kvsdk::kConstructKvModuleExport},
            {getExecute == nullptr, kvsdk::kGetExecuteMethodExport},
            {deallocMissing, kvsdk::kDeallocMemExport},
            {destroy == nullptr, kvsdk::kDestroyKvModuleExport},
        };
        for (const auto& [missing, name] : required) {
            if (missing) {
                m_szMissingExports += (m_szMissingExports.empty() ? "" : " ") + std::string(name);
            }
        }
        return Result::MissingExport;
    }
    // A module without the stamp predates it and is served; one built with
    // another layout is not called at all.
    if (sdkVersion != nullptr && (m_nSdkVersion = sdkVersion()) != kvsdk::kSdkVersion) {
        return Result::WrongSdk;
    }

    if (m_beforeCreate) {
        m_beforeCreate();
    }

    // m_pObject is cleared before destroy runs, so GetUserObject stops reaching the object while
    // it is torn down.
    const auto destroyObject = [this, destroy](KvPeerModule* object) {
        m_pObject = nullptr;
        destroy(object);
    };
    const std::unique_ptr<KvPeerModule, decltype(destroyObject)> object(construct(), destroyObject);
    m_pObject = object.get();
    const KvExecuteMethod execute = getExecute();
    // A null object or a missing execute function ends the call with NoObject. A non-null object
    // is still destroyed by its unique_ptr.
    if (!object || execute == nullptr) {
        return Result::NoObject;
    }
    if (m_afterCreate) {
        m_afterCreate();
    }

    // The module sees this call's device and, when one is given, its data lock. A null request is
    // passed on unchanged.
    if (request != nullptr) {
        request->device = &m_device;
        if (m_dataLock != nullptr) {
            request->dataLock = m_dataLock;
        }
    }

    // Without DeallocMem (allowed by AnswerRelease::WhenExported) the answer
    // stays the module's: memory it owns, or a leak of its own making.
    const auto freeAnswer = [dealloc](char* text) {
        if (dealloc != nullptr) {
            dealloc(text);
        }
    };
    // answer is declared after object, so it is destroyed first: the text goes back through
    // DeallocMem while the module object still exists.
    const std::unique_ptr<char, decltype(freeAnswer)> answer(kvsdk::CallExecute(execute, object.get(), query, request),
                                                             freeAnswer);
    if (m_onAnswer) {
        m_onAnswer(answer.get());
    }
    return Result::Called;
}

// Writes nothing for Called. Every other result gets one level-1 line naming the library and the
// reason that was kept.
void KvModuleCall::LogFailure(Result result) const {
    KvLog* log = KvLog::GetInstance();
    switch (result) {
        case Result::Called:
            return;
        case Result::LoadFailed:
            log->Log(("Module " + m_szLibrary + " not loaded: " + m_szLoadError).c_str(), 1);
            return;
        case Result::MissingExport:
            log->Log(("Module " + m_szLibrary + " not called, missing exports: " + m_szMissingExports).c_str(), 1);
            return;
        case Result::NoObject:
            log->Log(("Module " + m_szLibrary + " not called: it made no module object").c_str(), 1);
            return;
        case Result::WrongSdk:
            log->Log(("Module " + m_szLibrary + " refused: built with SDK version " + std::to_string(m_nSdkVersion) +
                      ", this agent serves " + std::to_string(kvsdk::kSdkVersion))
                         .c_str(),
                     1);
            return;
    }
}

void KvModuleCall::LogThrow(const KvModuleError& error) const {
    KvLog::GetInstance()->Log(("Module " + m_szLibrary + " threw: " + error.what()).c_str(), 1);
}

}  // namespace kv
