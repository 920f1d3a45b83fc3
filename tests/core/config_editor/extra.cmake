# The TOML tests compare against toml++ as an independent reader.
target_link_libraries(${name} PRIVATE PkgConfig::TOMLPP)
