#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "sdk/KvPeerModule.h"
#include "sdk/KvUser.h"
#include "sdk/tagREQUEST.h"

// The module library interface: what an extension module exports and how
// the agent calls it. A module is a shared library that keeps its listed file
// name (KvFooModule.dll) and exports these names with C linkage:
//
//   KvPeerModule* ConstructKvModule()           a new module object for one call
//   KvExecuteMethod GetExecuteMethod()          the module class's execute method
//   void DeallocMem(char* text)                 frees a text the execute method returned;
//                                               required for browser requests, optional
//                                               for device messages (the answer is then
//                                               left to the module)
//   void DestroyKvModule(KvPeerModule* module)  destroys the object
//   void GetModuleVersion(char* buffer)         writes at most 31 characters and a 0
//   KvUser* GetUserObject(KvPeerModule* module) optional: the user after a login call
//   int KvModuleSdkVersion()                    the SDK the module was built with
//                                               (KV_EXPORT_MODULE adds it); the
//                                               agent refuses one it cannot serve
//
// The execute method is a non-virtual member function of the module's class,
//
//   char* Execute(char* query, tagREQUEST* request);
//
// handed over as a pointer to a member function of KvPeerModule (on 32-bit
// Windows as its 4-byte code address, which the agent calls as a member
// function: thiscall, the object in ECX), and called on the object that
// ConstructKvModule made. It returns the
// answer to send, allocated with new[] (DeallocMem frees it with delete[]),
// or null when it wrote to request->socket itself or has nothing to say.
// Setting request->bytesSent to a value other than 0 sends exactly that many
// bytes of the answer instead of the text up to its first 0, so an answer
// may hold zero bytes (binary data, several texts); the agent cannot know
// the allocation's size, which must then hold at least that many bytes.
//
// Writing a module takes its class and one line:
//
//   class KvFooModule : public KvPeerModule {
//   public:
//       char* Execute(char* query, tagREQUEST* request);
//   protected:
//       void ModuleReserved() override {}
//   };
//   KV_EXPORT_MODULE(KvFooModule, "1.0")
//
// and KV_EXPORT_USER_OBJECT(KvFooModule) as well for a module that signs a
// user in (the agent then copies the module's GetUser()).

// How the execute method crosses the library boundary.
#if defined(_WIN32) && defined(__i386__)
using KvExecuteMethod = void*;
// The member function behind the address, as the agent calls it.
using KvExecuteCall = char*(__attribute__((thiscall)) *)(KvPeerModule* module, char* query, tagREQUEST* request);
static_assert(sizeof(KvExecuteMethod) == 4, "a code address of 4 bytes");
#else
using KvExecuteMethod = char* (KvPeerModule::*)(char* query, tagREQUEST* request);
#endif

using KvConstructKvModuleFn = KvPeerModule* (*)();
using KvGetExecuteMethodFn = KvExecuteMethod (*)();
using KvDeallocMemFn = void (*)(char* text);
using KvDestroyKvModuleFn = void (*)(KvPeerModule* module);
using KvGetModuleVersionFn = void (*)(char* buffer);
using KvGetUserObjectFn = KvUser* (*)(KvPeerModule* module);
using KvModuleSdkVersionFn = int (*)();

namespace kvsdk {

inline constexpr std::size_t kModuleVersionSize = 32;

inline constexpr const char* kConstructKvModuleExport = "ConstructKvModule";
inline constexpr const char* kGetExecuteMethodExport = "GetExecuteMethod";
inline constexpr const char* kDeallocMemExport = "DeallocMem";
inline constexpr const char* kDestroyKvModuleExport = "DestroyKvModule";
inline constexpr const char* kGetModuleVersionExport = "GetModuleVersion";
inline constexpr const char* kGetUserObjectExport = "GetUserObject";
inline constexpr const char* kModuleSdkVersionExport = "KvModuleSdkVersion";

// The layout of the SDK's classes and of the request record as modules see
// them. Raised when a change would break a module built before it; the agent
// calls only modules built with a version it serves.
inline constexpr int kSdkVersion = 1;

// The pieces behind KV_EXPORT_MODULE; a module need not call them itself.
template <class Module>
KvPeerModule* ConstructModule() noexcept {
    static_assert(std::is_base_of_v<KvPeerModule, Module>, "a module class derives from KvPeerModule");
    // Nothing throws across the interface: no memory means no object.
    return new (std::nothrow) Module();
}

template <class Module>
void DestroyModule(KvPeerModule* module) noexcept {
    delete static_cast<Module*>(module);
}

// A member of the module's class becomes a member of the base: valid to call
// on the object ConstructModule made, whose class is Module.
#if defined(_WIN32) && defined(__i386__)
template <class Module>
KvExecuteMethod ExecuteMethodOf(char* (Module::*method)(char*, tagREQUEST*)) noexcept {
    static_assert(std::is_base_of_v<KvPeerModule, Module>, "a module class derives from KvPeerModule");
    // The compiler's member pointer is the code address and an adjustment of
    // the object, which is 0 for a class derived from KvPeerModule alone; the
    // address of a non-virtual member is the code itself.
    struct MemberPointer {
        void* code;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(method) == sizeof(MemberPointer));
    MemberPointer parts{};
    std::memcpy(&parts, &method, sizeof parts);
    return parts.adjustment == 0 ? parts.code : nullptr;
}

// Calls the execute method on the module's object.
inline char* CallExecute(KvExecuteMethod method, KvPeerModule* module, char* query, tagREQUEST* request) {
    return reinterpret_cast<KvExecuteCall>(method)(module, query, request);
}
#else
template <class Module>
KvExecuteMethod ExecuteMethodOf(char* (Module::*method)(char*, tagREQUEST*)) noexcept {
    return static_cast<KvExecuteMethod>(method);
}

// Calls the execute method on the module's object.
inline char* CallExecute(KvExecuteMethod method, KvPeerModule* module, char* query, tagREQUEST* request) {
    return (module->*method)(query, request);
}
#endif

// Copies at most kModuleVersionSize - 1 characters and a terminating 0.
inline void CopyVersion(char* buffer, const char* version) noexcept {
    if (buffer == nullptr) {
        return;
    }
    std::size_t length = 0;
    if (version != nullptr) {
        while (length + 1 < kModuleVersionSize && version[length] != '\0') {
            buffer[length] = version[length];
            ++length;
        }
    }
    buffer[length] = '\0';
}

// A new[] copy of text, terminated, as an execute method returns its answer
// (DeallocMem frees it); null when there is no memory.
inline char* NewAnswer(std::string_view text) noexcept {
    char* answer = new (std::nothrow) char[text.size() + 1];
    if (answer != nullptr) {
        std::memcpy(answer, text.data(), text.size());
        answer[text.size()] = '\0';
    }
    return answer;
}

}  // namespace kvsdk

#if defined(_WIN32)
#define KV_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define KV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Exports the whole module interface for ModuleClass, whose execute method is
// ModuleClass::Execute, with the version text VersionText.
#define KV_EXPORT_MODULE(ModuleClass, VersionText)                                                               \
    KV_MODULE_EXPORT KvPeerModule* ConstructKvModule() { return ::kvsdk::ConstructModule<ModuleClass>(); }       \
    KV_MODULE_EXPORT KvExecuteMethod GetExecuteMethod() {                                                        \
        return ::kvsdk::ExecuteMethodOf<ModuleClass>(&ModuleClass::Execute);                                     \
    }                                                                                                            \
    KV_MODULE_EXPORT void DeallocMem(char* text) { delete[] text; }                                              \
    KV_MODULE_EXPORT void DestroyKvModule(KvPeerModule* module) { ::kvsdk::DestroyModule<ModuleClass>(module); } \
    KV_MODULE_EXPORT void GetModuleVersion(char* buffer) { ::kvsdk::CopyVersion(buffer, VersionText); }          \
    KV_MODULE_EXPORT int KvModuleSdkVersion() { return ::kvsdk::kSdkVersion; }

// Exports GetUserObject: the module's user (KvPeerModule::GetUser).
#define KV_EXPORT_USER_OBJECT(ModuleClass)                                                 \
    KV_MODULE_EXPORT KvUser* GetUserObject(KvPeerModule* module) {                         \
        return module != nullptr ? static_cast<ModuleClass*>(module)->GetUser() : nullptr; \
    }
