# Libraries of the platform facilities.
# The store under the registry functions and the settings manager.
find_package(SQLite3 REQUIRED)
target_link_libraries(vxplatform PUBLIC SQLite::SQLite3)
# The HTTP client over libcurl; OpenSSL adds the named CA file to the trust store.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
target_link_libraries(vxplatform PUBLIC CURL::libcurl OpenSSL::SSL)
# Proxy configuration scripts are evaluated by libproxy (its script runner
# plugin is installed beside it).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBPROXY REQUIRED IMPORTED_TARGET libproxy-1.0)
target_link_libraries(vxplatform PRIVATE PkgConfig::LIBPROXY)
