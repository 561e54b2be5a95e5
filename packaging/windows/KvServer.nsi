; KvServer for Windows: a per-user installer (no administrator rights), made
; on Linux with makensis by the target kv_windows_installer
; (cmake/KvWindowsPackage.cmake stages the files and passes the defines).
;
;   KvServer-<version>-setup.exe [/S] [/D=C:\folder\KvServer]
;   uninstall.exe [/S]                     (in the agent's folder)
;
; Everything goes into one folder, the agent's: the programs, kvcore.dll, the
; compiler's run-time libraries, the sample pages and modules (the folder is
; the web root too), and kav.ini, made from the example on the first install
; only. The Run entry the agent reads to find that folder when it is started
; elsewhere (at sign-in) names KvServer.exe: the agent's folder is the path up
; to its last "\KvServer", which a folder above may carry as well.
; The uninstaller removes what the installer brought and the Run entry, and
; leaves the user's own files: kav.ini, the logs and the record files.

Unicode true

!ifndef VERSION | STAGE | OUTFILE | INSTALL_LIST | UNINSTALL_LIST
  !error "makensis -DVERSION=... -DSTAGE=... -DOUTFILE=... -DINSTALL_LIST=... -DUNINSTALL_LIST=..."
!endif

!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "KavlaneTray"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KvServer"
!define WM_COMMAND 0x0111
!define EXIT_COMMAND 40001

Name "KvServer ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
; Not $LOCALAPPDATA\KvServer itself: that is the agent's runtime folder,
; whose lock file would then be the installation's own.
InstallDir "$LOCALAPPDATA\Kavlane\KvServer"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "KvServer"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "KvServer ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "KvServer developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Ends the user's running agent (its window "Jynet" takes the Exit command)
; and waits, up to 30 s, until its window is gone and its program can be
; written again (the process ends after logging the device out): a running
; program cannot be replaced or deleted.
!macro StopAgent
  FindWindow $0 "Jynet" "Jynet"
  StrCmp $0 0 agent_gone
  DetailPrint "Ending the running agent"
  SendMessage $0 ${WM_COMMAND} ${EXIT_COMMAND} 0 /TIMEOUT=5000
  StrCpy $1 0
  agent_wait:
    Sleep 100
    IntOp $1 $1 + 1
    IntCmp $1 300 agent_gone
    FindWindow $0 "Jynet" "Jynet"
    StrCmp $0 0 0 agent_wait
    IfFileExists "$INSTDIR\KvServer.exe" 0 agent_gone
    ClearErrors
    FileOpen $2 "$INSTDIR\KvServer.exe" a
    IfErrors agent_wait
    FileClose $2
  agent_gone:
!macroend

Section "KvServer"
  !insertmacro StopAgent
  SetOutPath "$INSTDIR"
  !include "${INSTALL_LIST}"

  ; The user's kav.ini stays as it is; a first install makes it from the
  ; example, with the folder as the web root.
  SetOutPath "$INSTDIR"
  IfFileExists "$INSTDIR\kav.ini" settings_kept
    File "/oname=kav.ini" "${STAGE}/kav.ini"
    WriteINIStr "$INSTDIR\kav.ini" "Kavlane" "AppPath" "$INSTDIR"
    FlushINI "$INSTDIR\kav.ini"
  settings_kept:
  ; The agent publishes its port in ..\doc\port.js, beside its folder.
  CreateDirectory "$INSTDIR\..\doc"

  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\KvServer.exe" -kbx'
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "KvServer"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\KvServer.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  !insertmacro StopAgent
  !include "${UNINSTALL_LIST}"
  ; What the agent made that is no user's: its folder lock, the update
  ; launcher's scratch folder and the port file.
  Delete "$INSTDIR\KvServer.lock"
  RMDir /r "$INSTDIR\boot"
  Delete "$INSTDIR\..\doc\port.js"
  RMDir "$INSTDIR\..\doc"
  Delete "$INSTDIR\uninstall.exe"
  ; The Run entry only when it is this installation's: another folder's
  ; installation may have written it since.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  StrCmp $0 '"$INSTDIR\KvServer.exe" -kbx' 0 +2
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; Gone only when the user's files are.
  RMDir "$INSTDIR"
SectionEnd
