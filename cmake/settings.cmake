# Build-time settings of the deployment. Every value can be overridden on the cmake command line
# (-DTOLKARIS_HOSTED_ORIGIN=https://...); the defaults are placeholders for a local build.
set(TOLKARIS_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text of the desktop application and the backend")
set(TOLKARIS_VENDOR_ORIGIN "https://tolkaris.example" CACHE STRING "Vendor web site origin (also the CORS fallback origin)")
set(TOLKARIS_VENDOR_WWW_ORIGIN "https://www.tolkaris.example" CACHE STRING "Vendor web site origin with the www prefix")
set(TOLKARIS_HOSTED_ORIGIN "https://api.tolkaris.example" CACHE STRING "Hosted service origin: built-in default of HOSTED_API_URL and an allowed CORS origin")
set(TOLKARIS_UPDATER_PUBKEY "" CACHE STRING "Base64 text of the minisign public-key file whose key signs desktop update packages (empty: updates cannot be installed)")
set(TOLKARIS_WEBVIEW_SCHEME_ORIGIN "tolkaris://localhost" CACHE STRING "Origin of the embedded interface served by the desktop shell's custom scheme")
set(TOLKARIS_WEBVIEW_HTTP_ORIGIN "http://tolkaris.localhost" CACHE STRING "http origin of the shell's local pseudo-host")
set(TOLKARIS_WEBVIEW_HTTPS_ORIGIN "https://tolkaris.localhost" CACHE STRING "https origin of the shell's local pseudo-host")
set(TOLKARIS_DEEPGRAM_URL "wss://api.deepgram.com/v1/listen" CACHE STRING "Default streaming recognition endpoint (the backend setting TOLKARIS_DEEPGRAM_URL overrides it)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/tolkaris/build_settings.h @ONLY)
add_library(tolkaris_build_settings INTERFACE)
add_library(tolkaris::build_settings ALIAS tolkaris_build_settings)
target_include_directories(tolkaris_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
