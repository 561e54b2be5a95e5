# Makes the Windows packages from a built Windows tree (cmake -P, run by the
# target kv_windows_installer of cmake/KvWindows.cmake):
#   KvServer-<version>-setup.exe     the installer (packaging/windows/KvServer.nsi)
#   KvServer-<version>-windows.zip   the same files for those who do not install
#   KvServer-sdk-<version>-windows.zip  the module SDK with a sample module
# Variables: KV_SOURCE_DIR, KV_BUILD_DIR, KV_VERSION, KV_MAKENSIS, KV_STAGE.
foreach(variable KV_SOURCE_DIR KV_BUILD_DIR KV_VERSION KV_MAKENSIS KV_STAGE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "KvWindowsPackage.cmake needs ${variable}")
  endif()
endforeach()

function(kv_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${KV_STAGE})
# The agent (install component Unspecified) and the SDK (component dev) as
# "cmake --install" lays them out.
kv_run(${CMAKE_COMMAND} --install ${KV_BUILD_DIR} --prefix ${KV_STAGE}/agent --component Unspecified)
kv_run(${CMAKE_COMMAND} --install ${KV_BUILD_DIR} --prefix ${KV_STAGE}/sdk --component dev)

# The agent's folder: programs and libraries beside the pages and modules.
set(folder ${KV_STAGE}/KvServer-${KV_VERSION}/KvServer)
file(MAKE_DIRECTORY ${folder} ${KV_STAGE}/KvServer-${KV_VERSION}/doc)
file(GLOB bin_files ${KV_STAGE}/agent/bin/*)
file(COPY ${bin_files} DESTINATION ${folder})
file(GLOB web_files ${KV_STAGE}/agent/web/*)
file(COPY ${web_files} DESTINATION ${folder})

# kav.ini from the Linux package's example, told about this layout: the
# folder is the web root ("." for the zip; the installer writes the folder's
# path), and its first comment is Windows'.
file(READ ${KV_SOURCE_DIR}/packaging/kav.ini settings)
string(FIND "${settings}" "[Kavlane]\n" section)
set(app_path "; kvserver-setup sets it to the user's www/ folder.\nAppPath=\n")
string(FIND "${settings}" "${app_path}" app_path_at)
if(section LESS 0 OR app_path_at LESS 0)
  message(FATAL_ERROR "packaging/kav.ini has no [Kavlane] or no AppPath as kvserver-setup sets it")
endif()
string(SUBSTRING "${settings}" ${section} -1 settings)
string(REPLACE "${app_path}"
  "; The installer sets it to the agent's folder (. is the folder itself).\nAppPath=.\n" settings "${settings}")
file(WRITE ${KV_STAGE}/kav.ini
  "; KvServer settings: the example that the Windows installer copies into the\n"
  "; agent's folder on the first install. That copy is the user's: a later\n"
  "; install and the uninstaller leave it. Lines are key=value in the section\n"
  "; [Kavlane]; lines beginning with ; are comments. A missing key reads as 0.\n"
  "; Check a changed file with: KvServer.exe --check kav.ini\n"
  "${settings}")

# The installer's file lists, from the folder as staged: what it writes and
# what its uninstaller deletes (files, then folders deepest first).
file(GLOB_RECURSE files RELATIVE ${folder} ${folder}/*)
list(SORT files)
set(install_list "")
set(uninstall_list "")
set(folders "")
foreach(file IN LISTS files)
  get_filename_component(sub ${file} DIRECTORY)
  string(REPLACE "/" "\\" windows_sub "${sub}")
  string(REPLACE "/" "\\" windows_file "${file}")
  if(sub STREQUAL "")
    string(APPEND install_list "SetOutPath \"$INSTDIR\"\n")
  else()
    string(APPEND install_list "SetOutPath \"$INSTDIR\\${windows_sub}\"\n")
    list(APPEND folders "${windows_sub}")
  endif()
  string(APPEND install_list "File \"${folder}/${file}\"\n")
  string(APPEND uninstall_list "Delete \"$INSTDIR\\${windows_file}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(sub IN LISTS folders)
  string(APPEND uninstall_list "RMDir \"$INSTDIR\\${sub}\"\n")
endforeach()
file(WRITE ${KV_STAGE}/install-files.nsh "${install_list}")
file(WRITE ${KV_STAGE}/uninstall-files.nsh "${uninstall_list}")

set(installer ${KV_BUILD_DIR}/KvServer-${KV_VERSION}-setup.exe)
kv_run(${KV_MAKENSIS} -V2 -DVERSION=${KV_VERSION} -DSTAGE=${KV_STAGE} -DOUTFILE=${installer}
  -DINSTALL_LIST=${KV_STAGE}/install-files.nsh -DUNINSTALL_LIST=${KV_STAGE}/uninstall-files.nsh
  ${KV_SOURCE_DIR}/packaging/windows/KvServer.nsi)

# The zip: the agent's folder with its kav.ini, and doc/ beside it for the
# port file.
file(COPY ${KV_STAGE}/kav.ini DESTINATION ${folder})
file(REMOVE ${KV_BUILD_DIR}/KvServer-${KV_VERSION}-windows.zip)
kv_run(${CMAKE_COMMAND} -E chdir ${KV_STAGE} ${CMAKE_COMMAND} -E tar cf
  ${KV_BUILD_DIR}/KvServer-${KV_VERSION}-windows.zip --format=zip KvServer-${KV_VERSION})

# The SDK zip: headers, the import library, the CMake package with the
# toolchain file (and kvsdk.pc), and the quick start's module (the README's,
# so that the two never differ) with its CMakeLists.txt.
set(sdk ${KV_STAGE}/KvServer-sdk-${KV_VERSION})
file(COPY ${KV_STAGE}/sdk/include ${KV_STAGE}/sdk/lib DESTINATION ${sdk})
file(READ ${KV_SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```cpp\n" start)
if(start LESS 0)
  message(FATAL_ERROR "README.md holds no C++ block (the quick start's module)")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 readme)
string(FIND "${readme}" "```\n" end)
string(SUBSTRING "${readme}" 0 ${end} module)
file(WRITE ${sdk}/sample/KvHelloModule.cc "${module}")
file(COPY ${KV_SOURCE_DIR}/packaging/windows/sdk/CMakeLists.txt ${KV_SOURCE_DIR}/packaging/windows/sdk/README.txt
  DESTINATION ${sdk})
file(RENAME ${sdk}/CMakeLists.txt ${sdk}/sample/CMakeLists.txt)
file(REMOVE ${KV_BUILD_DIR}/KvServer-sdk-${KV_VERSION}-windows.zip)
kv_run(${CMAKE_COMMAND} -E chdir ${KV_STAGE} ${CMAKE_COMMAND} -E tar cf
  ${KV_BUILD_DIR}/KvServer-sdk-${KV_VERSION}-windows.zip --format=zip KvServer-sdk-${KV_VERSION})
