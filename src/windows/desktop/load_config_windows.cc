// The load configuration of every Windows program (linked into each program itself, not into a
// library, where nothing would pull it in). Its DependentLoadFlags make the loader resolve the
// program's own imports from the system folder only, so that a DLL of the same name lying beside
// the program (VeskSetup runs from the Downloads folder, and restarts itself elevated from there)
// is never loaded in its place. The build points the program's load configuration entry at the
// section ".lcfg" (src/windows/desktop/tools/set_load_config.cc).
#include <windows.h>

extern "C" {

extern const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used;

[[gnu::section(".lcfg"), gnu::used]] const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = {
    .Size = sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64),
    .TimeDateStamp = 0,
    .MajorVersion = 0,
    .MinorVersion = 0,
    .GlobalFlagsClear = 0,
    .GlobalFlagsSet = 0,
    .CriticalSectionDefaultTimeout = 0,
    .DeCommitFreeBlockThreshold = 0,
    .DeCommitTotalFreeThreshold = 0,
    .LockPrefixTable = 0,
    .MaximumAllocationSize = 0,
    .VirtualMemoryThreshold = 0,
    .ProcessAffinityMask = 0,
    .ProcessHeapFlags = 0,
    .CSDVersion = 0,
    .Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32,  // DependentLoadFlags in newer SDKs
    .EditList = 0,
    .SecurityCookie = 0,  // none: GCC's stack protector keeps its own guard
    .SEHandlerTable = 0,
    .SEHandlerCount = 0,
};

}  // extern "C"

static_assert(offsetof(IMAGE_LOAD_CONFIG_DIRECTORY64, Reserved1) == 0x4E);
static_assert(sizeof(IMAGE_LOAD_CONFIG_DIRECTORY64) == 0x70);
