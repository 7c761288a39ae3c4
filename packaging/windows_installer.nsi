; The Windows setup program, built by the CMake target windows-installer:
;   makensis -DVERSION=1.2.3 -DVERSION_QUAD=1.2.3.0 -DPUBLISHER=... -DSTAGE=DIR
;            -DICON=FILE.ico -DOUTFILE=SETUP.exe windows_installer.nsi
; STAGE holds what is installed: kestrova-encoder.exe, ffmpeg.exe,
; ffmpeg-LICENSE.txt and COPYRIGHT.txt.
;
; It installs for all users into Program Files when the account may, else for
; the current user into the user's own programs folder; a page offers the
; choice, and /AllUsers or /CurrentUser make it on the command line (/S for a
; silent run, /D=DIR for another folder, /DesktopShortcut for the optional
; shortcut). The uninstall entry remembers folder and mode: a later version
; installs over an earlier one in the same place without asking again, and
; its uninstaller is told the mode on its command line. Uninstalling removes
; exactly what was installed; the operator's settings in
; %APPDATA%\KestrovaEncoder are not the installer's and stay.
Unicode true
Target amd64-unicode
; The smallest setup; COMPRESSOR may name a quicker one (a test's fixture).
!ifndef COMPRESSOR
  !define COMPRESSOR "/SOLID lzma"
!endif
SetCompressor ${COMPRESSOR}
ManifestDPIAware true

!define PRODUCT "Kestrova Encoder"
; The program's own name, on its window and its shortcuts.
!define PROGRAM_NAME "Professional Audio Encoder"
!define PROGRAM_EXE "kestrova-encoder.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KestrovaEncoder"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
BrandingText "${PRODUCT} ${VERSION}"

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_INSTDIR_REGISTRY_VALUENAME "InstallLocation"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MULTIUSER_INSTALLMODE_DEFAULT_REGISTRY_VALUENAME "InstallLocation"
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

; An installation already there decides folder and mode: no pages for them.
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpgrading
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpgrading
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_EXE}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Spanish"

LangString SectionProgram ${LANG_ENGLISH} "${PROGRAM_NAME}"
LangString SectionProgram ${LANG_SPANISH} "${PROGRAM_NAME}"
LangString SectionDesktop ${LANG_ENGLISH} "Desktop shortcut"
LangString SectionDesktop ${LANG_SPANISH} "Acceso directo en el escritorio"
LangString DescProgram ${LANG_ENGLISH} "The program, its encoder (ffmpeg.exe) and a Start menu shortcut."
LangString DescProgram ${LANG_SPANISH} "El programa, su codificador (ffmpeg.exe) y un acceso directo en el menú Inicio."
LangString DescDesktop ${LANG_ENGLISH} "A shortcut to the program on the desktop."
LangString DescDesktop ${LANG_SPANISH} "Un acceso directo al programa en el escritorio."

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${PUBLISHER}"

; The folder of an installation already there (empty when there is none).
Var Installed

Section "!$(SectionProgram)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}/${PROGRAM_EXE}"
  File "${STAGE}/ffmpeg.exe"
  File "${STAGE}/ffmpeg-LICENSE.txt"
  File "${STAGE}/COPYRIGHT.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PROGRAM_NAME}.lnk" "$INSTDIR\${PROGRAM_EXE}"

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_EXE},0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" \
    '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section /o "$(SectionDesktop)" SecDesktop
  CreateShortcut "$DESKTOP\${PROGRAM_NAME}.lnk" "$INSTDIR\${PROGRAM_EXE}"
SectionEnd

; An upgrade without the desktop shortcut removes the earlier one.
Section "-RemoveDesktopShortcut"
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${PROGRAM_NAME}.lnk"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} $(DescProgram)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} $(DescDesktop)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ; /D=DIR sets $INSTDIR before this runs; the install mode would replace it.
  StrCpy $0 $INSTDIR
  !insertmacro MULTIUSER_INIT
  StrCpy $Installed ""
  ${If} $MultiUser.InstallMode == "AllUsers"
    ReadRegStr $Installed HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${Else}
    ReadRegStr $Installed HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
  ; Keep the desktop shortcut an earlier installation made; offer or add it
  ; on request otherwise.
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/DesktopShortcut" $2
  ${IfNot} ${Errors}
  ${OrIf} ${FileExists} "$DESKTOP\${PROGRAM_NAME}.lnk"
    SectionSetFlags ${SecDesktop} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Function SkipWhenUpgrading
  ${If} $Installed != ""
    Abort
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\${PROGRAM_EXE}"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\ffmpeg-LICENSE.txt"
  Delete "$INSTDIR\COPYRIGHT.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: nothing the operator put there is removed.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PROGRAM_NAME}.lnk"
  Delete "$DESKTOP\${PROGRAM_NAME}.lnk"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd
