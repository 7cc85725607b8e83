# Libraries of the platform facilities.
# The store under the registry functions and the settings manager.
find_package(SQLite3 REQUIRED)
target_link_libraries(vxplatform PUBLIC SQLite::SQLite3)
