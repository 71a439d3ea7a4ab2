// The one function of torvanel_absent.dll (absent_dll.cpp).
#pragma once

#ifdef TORVANEL_ABSENT_DLL_BUILD
#define TORVANEL_ABSENT_API __declspec(dllexport)
#else
#define TORVANEL_ABSENT_API __declspec(dllimport)
#endif

extern "C" TORVANEL_ABSENT_API int torvanel_absent_function();
