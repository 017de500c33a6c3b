; The Windows installer: makensis -DVERSION=1.0.0 -DSTAGE=<folder of the
; programs> -DFILELIST=<files.nsh> -DICON=<.ico> -DOUTFILE=<setup.exe>
; (scripts/build-windows.sh --package). FILELIST defines the macros
; InstallFiles and RemoveFiles for the staged files, HAVE_WINDOW when the
; window is among them and HAVE_STATION when the station window is.
; A 64-bit installer for 64-bit programs: it writes to the 64-bit Program
; Files and registry as they are, and it runs where the programs run.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "${FILELIST}"

!define PRODUCT "Tarvex Firmware Update"
!define PUBLISHER "Tarvex"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define STATION_SHORTCUT "$SMPROGRAMS\Tarvex Station.lnk"
; The entry of Apps & features (Programs and Features).
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvexFirmwareUpdate"

; With -DSIGN_SCRIPT=<scripts/sign-windows.sh> the uninstaller is signed as
; makensis writes it, before it is packed into the setup (the settings come
; in the TARVEX_SIGN_* variables); the setup itself is signed afterwards.
!ifdef SIGN_SCRIPT
  !uninstfinalize '"${SIGN_SCRIPT}" "%1"' = 0
!endif

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!ifdef HAVE_WINDOW
  !define MUI_FINISHPAGE_RUN "$INSTDIR\tarvex-flash-firmware.exe"
  !define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!endif
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !insertmacro InstallFiles
  WriteUninstaller "$INSTDIR\uninstall.exe"
!ifdef HAVE_WINDOW
  CreateShortcut "${SHORTCUT}" "$INSTDIR\tarvex-flash-firmware.exe" "" \
    "$INSTDIR\tarvex-flash-firmware.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarvex-flash-firmware.exe,0"
!endif
!ifdef HAVE_STATION
  ; The station file the plant's engineers put in place; a station with
  ; another file gets a shortcut of its own (see README.txt).
  CreateShortcut "${STATION_SHORTCUT}" "$INSTDIR\tarvex-station.exe" \
    '--config "$COMMONAPPDATA\Tarvex\station.toml"' \
    "$INSTDIR\tarvex-station.exe" 0 SW_SHOWMAXIMIZED "" "Tarvex Station"
!endif
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  !insertmacro RemoveFiles
  Delete "$INSTDIR\uninstall.exe"
  Delete "${SHORTCUT}"
  Delete "${STATION_SHORTCUT}"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
