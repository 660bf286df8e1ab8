#pragma once
// The one way the Windows bindings include the system headers: without the min/max macros and the
// graphics interface, and without the A/W alias macros whose names are also names of this layer's
// operations (ServiceManager::CreateService, EtwApi::StartTrace, ...). Every binding calls the
// wide (W) entry points by their full names.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOGDI
#define NOGDI
#endif

#include <windows.h>
#include <winsvc.h>

#undef CreateService
#undef DeleteService
#undef StartService
#undef ReportEvent
#undef RegisterEventSource
#undef OpenTrace
#undef StartTrace
#undef ControlTrace
