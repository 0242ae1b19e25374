#pragma once

#include <string>

namespace computed::mq::mqtt {

// A fresh 12-byte object identifier as 24 lower-case hexadecimal digits:
// 4 bytes of Unix time in seconds, 5 random bytes chosen once per process and
// 3 bytes of a counter that starts at a random value, all big-endian.
std::string NewObjectId();

}  // namespace computed::mq::mqtt
