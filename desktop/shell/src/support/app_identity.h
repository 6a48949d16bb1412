#pragma once

#include <cstdint>

#include "tolkaris/build_settings.h"

namespace tolkaris::shell::identity {

inline constexpr const char* kProductName = "Tolkaris";
inline constexpr const char* kVersion = tolkaris::build::kAppVersion;
inline constexpr const char* kBundleIdentifier = "com.ostrenvale.tolkaris";
inline constexpr const char* kExecutableName = "tolkaris-ui";

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kEntryPage = "index.html";
inline constexpr int kWindowWidth = 560;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 560;
inline constexpr int kWindowMinHeight = 600;
// Opaque #161616, shown until the page paints.
inline constexpr std::uint8_t kBackgroundRed = 22, kBackgroundGreen = 22, kBackgroundBlue = 22;

// The embedded interface is served from this origin (one of the backend's allowed origins).
inline constexpr const char* kAppScheme = "tolkaris";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "tolkaris://localhost";
// Development builds of the interface are served by the development server on this origin.
inline constexpr const char* kDevServerOrigin = "http://127.0.0.1:1420";

}  // namespace tolkaris::shell::identity

namespace tolkaris::shell {

// The backend program's file name inside the application's resources.
#ifdef _WIN32
inline constexpr const char* kBackendProgramName = "tolkaris-api-brain.exe";
#else
inline constexpr const char* kBackendProgramName = "tolkaris-api-brain";
#endif

}  // namespace tolkaris::shell
