# System libraries the native core links against.
# Linked PUBLIC so that both the extension and the native tests get them.

# libcrypto: AES-128-CBC, HMAC-SHA256 and random bytes for checkpoint tokens.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
# libarchive: reading zip and (compressed) tar archives.
find_package(LibArchive REQUIRED)
target_link_libraries(orvane_core PUBLIC OpenSSL::Crypto LibArchive::LibArchive)
