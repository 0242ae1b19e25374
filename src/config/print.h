#pragma once

#include <string>

#include "config/config.h"

namespace computed::config {

// The mask written in place of a secret.
inline constexpr char kSecretMask[] = "******";

// `config` with every non-empty secret (every Password, SK, SigningKey,
// SecretAccessKey and Token) replaced by kSecretMask.
Config MaskSecrets(Config config);

// What PrintWithJSON writes for `config`: its masked JSON indented by one
// space per level and a line break, or "[CONFIG] JSON marshal error: " and
// the error.
std::string PrintedConfig(const Config& config);

}  // namespace computed::config
