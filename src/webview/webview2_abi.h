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
//   (documented by Microsoft for detecting an installed runtime); WebView2Loader.dll's
//   CreateCoreWebView2EnvironmentWithOptions when that DLL is beside the program (documented);
//   otherwise the runtime's own EmbeddedBrowserWebView.dll and its export
//   CreateWebViewEnvironmentWithOptionsInternal, found through the "EBWebView" value of the
//   ClientState key. That export and that value are NOT documented; they are what the loader
//   itself is publicly known to use.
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
struct WebMessageArgs;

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
  Slot unused7to26[20];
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
static_assert(SlotAt(offsetof(WebViewVtbl, AddScriptToExecuteOnDocumentCreated)) == 27);
static_assert(SlotAt(offsetof(WebViewVtbl, ExecuteScript)) == 29);
static_assert(SlotAt(offsetof(WebViewVtbl, add_WebMessageReceived)) == 34);
static_assert(SlotAt(offsetof(WebViewVtbl, remove_WebMessageReceived)) == 35);
static_assert(SlotAt(offsetof(SettingsVtbl, put_AreDevToolsEnabled)) == 12);
static_assert(SlotAt(offsetof(SettingsVtbl, put_AreDefaultContextMenusEnabled)) == 14);
static_assert(SlotAt(offsetof(WebMessageArgsVtbl, TryGetWebMessageAsString)) == 5);

/// WebView2Loader.dll (documented).
using CreateWithOptions = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder,
                                                   Unknown* options, Handler* completed);
/// EmbeddedBrowserWebView.dll (undocumented; runtimeType 0 is the installed runtime).
using CreateInternal = HRESULT(STDAPICALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                PCWSTR userDataFolder, Unknown* options,
                                                Handler* completed);

/// Starts creating an environment with the installed runtime; `completed` is invoked later,
/// through the message loop. Fails when no runtime is installed or none can be loaded.
HRESULT CreateEnvironment(PCWSTR userDataFolder, Handler* completed);

}  // namespace vesk::webview::abi
