#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds a module outside the
# tree against the installed SDK (once with pkg-config, once with the CMake
# package), and calls each through the router with kv_module_probe running on
# the module's installed core library beside it.
# Usage: out_of_tree_module.sh <build dir> <kv_module_probe> <cmake>
set -euo pipefail
build_dir=$1
probe=$2
cmake_bin=${3:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/kvsdk.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The probe's named objects (the log mutex) stay in this run's own folder.
export KV_RUNTIME_DIR="$work/runtime"
prefix=$work/prefix

"$cmake_bin" --install "$build_dir" --prefix "$prefix" >/dev/null

# The library folder: lib/ or Debian's multi-arch lib/<triplet>/.
libdir=$(dirname "$(dirname "$(find "$prefix"/lib* -name kvsdk.pc)")")
for f in bin/KvServer include/kvsdk/kvsdk.h include/kvsdk/sdk/KvModuleExport.h "${libdir#"$prefix"/}/pkgconfig/kvsdk.pc" \
         "${libdir#"$prefix"/}/cmake/kvsdk/kvsdkConfig.cmake"; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
ls "$libdir"/libkvcore.so* >/dev/null

# The SDK is a boundary: the agent's internals and the settings' pass phrase
# stay out of the installed headers.
for folder in app server modules net; do
  [ ! -e "$prefix/include/kvsdk/$folder" ] || { echo "internal headers installed: $folder/" >&2; exit 1; }
done
if grep -rl "Wkypuaj" "$prefix/include" >/dev/null; then
  echo "the settings' pass phrase is in an installed header" >&2
  exit 1
fi

mkdir -p "$work/src"
cat >"$work/src/m.cc" <<'CC'
#include <kvsdk.h>

#include <string>

class KvOutsideModule : public KvPeerModule {
public:
    char* Execute(char* query, tagREQUEST* request) {
        m_pRequest = request;
        ParseString(query);
        const char* name = GetCgiValue("name");
        return kvsdk::NewAnswer(std::string("hello ") + (name != nullptr ? name : "nobody"));
    }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvOutsideModule, "7.1")
CC

# With pkg-config, exactly as a module author would; every symbol the module
# uses must come from what the installed core exports.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
mkdir -p "$work/pc"
# shellcheck disable=SC2046
g++ -std=c++20 -Wall -Wextra -Werror -shared -fPIC "$work/src/m.cc" \
  $(pkg-config --cflags --libs kvsdk) -o "$work/pc/KvOutsideModule.dll"

check() {
  local module=$1 answer
  answer=$(cd "$work" && LD_LIBRARY_PATH="$libdir" "$probe" "$module" "name=world")
  if [ "$answer" != "hello world" ]; then
    echo "unexpected answer from $module: '$answer'" >&2
    exit 1
  fi
}
check "$work/pc/KvOutsideModule.dll"

# The module's own dependency is the installed core library, not the build
# tree's (its SDK calls bind to the probe, which carries the core itself).
loaded=$(cd "$work" && LD_LIBRARY_PATH="$libdir" LD_DEBUG=libs "$probe" "$work/pc/KvOutsideModule.dll" 2>&1 >/dev/null)
case "$loaded" in
  *"calling init: $libdir/libkvcore.so"*) ;;
  *) echo "installed libkvcore.so not used" >&2; exit 1 ;;
esac

# With the CMake package.
cat >"$work/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(outside LANGUAGES CXX)
find_package(kvsdk REQUIRED)
kvsdk_add_module(KvOutsideModule m.cc)
CM
"$cmake_bin" -S "$work/src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
"$cmake_bin" --build "$work/cm" >/dev/null
check "$work/cm/KvOutsideModule.dll"

# A module that uses a symbol nothing gives fails to link, with both.
cat >"$work/src/u.cc" <<'CC'
#include <kvsdk.h>

int NotInTheSdk();

class KvUndefinedModule : public KvPeerModule {
public:
    char* Execute(char*, tagREQUEST*) { return kvsdk::NewAnswer(std::to_string(NotInTheSdk())); }

protected:
    void ModuleReserved() override {}
};

KV_EXPORT_MODULE(KvUndefinedModule, "1.0")
CC
# shellcheck disable=SC2046
if g++ -std=c++20 -shared -fPIC "$work/src/u.cc" $(pkg-config --cflags --libs kvsdk) \
     -o "$work/pc/KvUndefinedModule.dll" 2>/dev/null; then
  echo "a module with an undefined symbol linked through pkg-config" >&2
  exit 1
fi
echo 'kvsdk_add_module(KvUndefinedModule u.cc)' >>"$work/src/CMakeLists.txt"
"$cmake_bin" -S "$work/src" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
if "$cmake_bin" --build "$work/cm" --target KvUndefinedModule >/dev/null 2>&1; then
  echo "a module with an undefined symbol linked through the CMake package" >&2
  exit 1
fi
echo "out-of-tree modules load and answer"
