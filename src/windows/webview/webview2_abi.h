// The part of the WebView2 runtime's COM interface that the Windows host calls, declared here
// because the SDK cannot be used: interface IDs and vtable slots only, as plain C structs.
//
// Sources of truth, and how they were checked:
// - Microsoft's public WebView2 reference (learn.microsoft.com, "Win32 C++ ICoreWebView2…"):
//   interface names, method names, parameter lists and the order methods are declared in, which
//   is the vtable order. Slots are 0-based; 0-2 are IUnknown's.
// - The IIDs (post-1.0, stable releases) were compared across several independent public
//   bindings of the runtime (C#, Delphi, Python, Rust, Zig, AutoIt); a pre-release of 2020 used
//   the same slots under other IIDs, so no IID was taken from one source alone.
// - Slot positions are pinned by static_asserts below, so a misplaced placeholder breaks the
//   build instead of calling the wrong method.
// - Finding the runtime: the "pv" registry value of the Evergreen runtime's EdgeUpdate client key
//   (documented by Microsoft for detecting an installed runtime); then the runtime's own
//   EmbeddedBrowserWebView.dll and its export CreateWebViewEnvironmentWithOptionsInternal, found
//   through the "EBWebView" value of the ClientState key. That export and that value are NOT
//   documented; they are what Microsoft's loader itself is publicly known to use. A
//   WebView2Loader.dll is never loaded: one beside the program could be anybody's (VeskSetup runs
//   from a downloads folder), and the runtime's folder is written only by its installer.
// What could not be verified here (no Windows, no runtime): that the real runtime accepts these
// calls; the build checks only the layout. Under Wine the layer can be exercised only against a
// fake runtime DLL.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace vesk::webview::abi {

// {76eceacb-0462-4d94-ac83-423a6793775e}
inline constexpr GUID kIIDWebView = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// {4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d}
inline constexpr GUID kIIDEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6c4819f3-c9b7-4260-8127-c9f5bde7f68c}
inline constexpr GUID kIIDControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {57213f19-00e6-49fa-8e07-898ea01ecbd2}
inline constexpr GUID kIIDWebMessageReceived = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// {b99369f3-9b11-47b5-bc6f-8e7895fcea17}
inline constexpr GUID kIIDAddScriptCompleted = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// {9adbe429-f36d-432b-9ddc-f8881fbd76e3}
inline constexpr GUID kIIDNavigationStarting = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
// {d4c185fe-c81c-4989-97af-2d3fa7ab5651}
inline constexpr GUID kIIDNewWindowRequested = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
// ICoreWebView2Settings3 {fdb5ab74-af33-4854-84f0-0a631deb5eba}
inline constexpr GUID kIIDSettings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};

/// EventRegistrationToken: one 64-bit value.
struct Token {
  std::int64_t value = 0;
};

using Slot = void*;  // a method this program never calls

struct Unknown;
struct UnknownVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Unknown* self, REFIID iid, void** out);
  ULONG(STDMETHODCALLTYPE* AddRef)(Unknown* self);
  ULONG(STDMETHODCALLTYPE* Release)(Unknown* self);
};
struct Unknown {
  const UnknownVtbl* vtbl;
};

struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct Settings3;
struct WebMessageArgs;
struct NavigationStartingArgs;
struct NewWindowArgs;

/// Every completion and event handler: IUnknown and one Invoke, implemented by this program.
struct Handler {
  const void* vtbl;
};

// ICoreWebView2Environment {b96d755e-0319-4e92-a296-23436f46a1fc}
struct EnvironmentVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
  (Environment* self, HWND parent,
   Handler* completed);  // 3
};
struct Environment {
  const EnvironmentVtbl* vtbl;
};

// ICoreWebView2Controller {4d00c0d1-9434-4eb6-8078-8697a560334f}
struct ControllerVtbl {
  UnknownVtbl unknown;
  Slot get_IsVisible;                                                         // 3
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller* self, BOOL visible);  // 4
  Slot get_Bounds;                                                            // 5
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller* self, RECT bounds);      // 6
  Slot unused7to11[5];
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(Controller* self, int reason);  // 12
  Slot unused13to22[10];
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller* self);  // 23
  HRESULT(STDMETHODCALLTYPE* Close)(Controller* self);                              // 24
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller* self, WebView** out);    // 25
};
struct Controller {
  const ControllerVtbl* vtbl;
};

// ICoreWebView2 {76eceacb-0462-4d94-ac83-423a6793775e}
struct WebViewVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView* self, Settings** out);  // 3
  Slot unused4to5[2];
  HRESULT(STDMETHODCALLTYPE* NavigateToString)(WebView* self, LPCWSTR html);  // 6
  HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)
  (WebView* self, Handler* handler,
   Token* token);                                                                     // 7
  HRESULT(STDMETHODCALLTYPE* remove_NavigationStarting)(WebView* self, Token token);  // 8
  Slot unused9to26[18];
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
  (WebView* self, LPCWSTR script,
   Handler* completed);  // 27
  Slot unused28;
  HRESULT(STDMETHODCALLTYPE* ExecuteScript)
  (WebView* self, LPCWSTR script,
   Handler* completed);  // 29
  Slot unused30to33[4];
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)
  (WebView* self, Handler* handler,
   Token* token);                                                                     // 34
  HRESULT(STDMETHODCALLTYPE* remove_WebMessageReceived)(WebView* self, Token token);  // 35
  Slot unused36to43[8];
  HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)
  (WebView* self, Handler* handler,
   Token* token);                                                                     // 44
  HRESULT(STDMETHODCALLTYPE* remove_NewWindowRequested)(WebView* self, Token token);  // 45
};
struct WebView {
  const WebViewVtbl* vtbl;
};

// ICoreWebView2Settings {e562e4f0-d7fa-43ac-8d71-c05150499f00}
struct SettingsVtbl {
  UnknownVtbl unknown;
  Slot unused3to11[9];
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings* self, BOOL on);  // 12
  Slot unused13;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings* self, BOOL on);  // 14
};
struct Settings {
  const SettingsVtbl* vtbl;
};

// ICoreWebView2Settings3 {fdb5ab74-af33-4854-84f0-0a631deb5eba}: Settings, Settings2 (user agent,
// 21-22), then the browser's own keys (F5, Ctrl+R, Ctrl+P, …).
struct Settings3Vtbl {
  SettingsVtbl settings;
  Slot unused15to22[8];
  Slot get_AreBrowserAcceleratorKeysEnabled;                                                   // 23
  HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(Settings3* self, BOOL on);  // 24
};
struct Settings3 {
  const Settings3Vtbl* vtbl;
};

// ICoreWebView2NavigationStartingEventArgs {5b495469-e119-438a-9b18-7604f25f2e49}
struct NavigationStartingArgsVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* get_Uri)(NavigationStartingArgs* self, LPWSTR* uri);  // 3
  Slot unused4to7[4];
  HRESULT(STDMETHODCALLTYPE* put_Cancel)(NavigationStartingArgs* self, BOOL cancel);  // 8
};
struct NavigationStartingArgs {
  const NavigationStartingArgsVtbl* vtbl;
};

// ICoreWebView2NewWindowRequestedEventArgs {34acb11c-fc37-4418-9132-f9c21d1eafb9}
struct NewWindowArgsVtbl {
  UnknownVtbl unknown;
  Slot unused3to5[3];
  HRESULT(STDMETHODCALLTYPE* put_Handled)(NewWindowArgs* self, BOOL handled);  // 6
};
struct NewWindowArgs {
  const NewWindowArgsVtbl* vtbl;
};

// ICoreWebView2WebMessageReceivedEventArgs {0f99a40c-e962-4207-9e92-e3d542eff849}
struct WebMessageArgsVtbl {
  UnknownVtbl unknown;
  Slot get_Source;                                                                          // 3
  Slot get_WebMessageAsJson;                                                                // 4
  HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(WebMessageArgs* self, LPWSTR* out);  // 5
};
struct WebMessageArgs {
  const WebMessageArgsVtbl* vtbl;
};

constexpr std::size_t SlotAt(std::size_t offset) {
  return offset / sizeof(void*);
}
static_assert(SlotAt(offsetof(EnvironmentVtbl, CreateCoreWebView2Controller)) == 3);
static_assert(SlotAt(offsetof(ControllerVtbl, put_IsVisible)) == 4);
static_assert(SlotAt(offsetof(ControllerVtbl, put_Bounds)) == 6);
static_assert(SlotAt(offsetof(ControllerVtbl, MoveFocus)) == 12);
static_assert(SlotAt(offsetof(ControllerVtbl, NotifyParentWindowPositionChanged)) == 23);
static_assert(SlotAt(offsetof(ControllerVtbl, Close)) == 24);
static_assert(SlotAt(offsetof(ControllerVtbl, get_CoreWebView2)) == 25);
static_assert(SlotAt(offsetof(WebViewVtbl, get_Settings)) == 3);
static_assert(SlotAt(offsetof(WebViewVtbl, NavigateToString)) == 6);
static_assert(SlotAt(offsetof(WebViewVtbl, add_NavigationStarting)) == 7);
static_assert(SlotAt(offsetof(WebViewVtbl, remove_NavigationStarting)) == 8);
static_assert(SlotAt(offsetof(WebViewVtbl, add_NewWindowRequested)) == 44);
static_assert(SlotAt(offsetof(WebViewVtbl, remove_NewWindowRequested)) == 45);
static_assert(SlotAt(offsetof(WebViewVtbl, AddScriptToExecuteOnDocumentCreated)) == 27);
static_assert(SlotAt(offsetof(WebViewVtbl, ExecuteScript)) == 29);
static_assert(SlotAt(offsetof(WebViewVtbl, add_WebMessageReceived)) == 34);
static_assert(SlotAt(offsetof(WebViewVtbl, remove_WebMessageReceived)) == 35);
static_assert(SlotAt(offsetof(SettingsVtbl, put_AreDevToolsEnabled)) == 12);
static_assert(SlotAt(offsetof(SettingsVtbl, put_AreDefaultContextMenusEnabled)) == 14);
static_assert(SlotAt(offsetof(WebMessageArgsVtbl, TryGetWebMessageAsString)) == 5);
static_assert(SlotAt(offsetof(Settings3Vtbl, put_AreBrowserAcceleratorKeysEnabled)) == 24);
static_assert(SlotAt(offsetof(NavigationStartingArgsVtbl, get_Uri)) == 3);
static_assert(SlotAt(offsetof(NavigationStartingArgsVtbl, put_Cancel)) == 8);
static_assert(SlotAt(offsetof(NewWindowArgsVtbl, put_Handled)) == 6);

/// EmbeddedBrowserWebView.dll (undocumented; runtimeType 0 is the installed runtime).
using CreateInternal = HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                PCWSTR userDataFolder, Unknown* options,
                                                Handler* completed);

/// Starts creating an environment with the installed runtime; `completed` is invoked later,
/// through the message loop. Fails when no runtime is installed or none can be loaded.
HRESULT CreateEnvironment(PCWSTR userDataFolder, Handler* completed);

}  // namespace vesk::webview::abi
