// The AES-128 key that all clients of one deployment share. main installs it
// once, from the setting, before anything connects; every encryptor built
// afterwards is keyed from it. The check of the setting's form happens here,
// at install, because an encryptor cannot report a failure.
#pragma once

namespace orvex {

constexpr int kSharedKeyHexDigits = 32;  // 16 key bytes

// installSharedKey: stores hexText as the shared key. Returns false (and
// leaves any earlier key in place) unless hexText is exactly 32 hexadecimal
// digits, either case. Never prints the text or any part of it.
[[nodiscard]] bool installSharedKey(const char* hexText);

// sharedKeyInstalled: true once a key has been installed and not cleared.
bool sharedKeyInstalled();

// clearSharedKey: wipes the stored key; sharedKeyInstalled() is false after.
void clearSharedKey();

// copySharedKeyText: copies the installed key text (32 digits and a NUL) into
// out. Returns false, with out wiped, when no key is installed. The caller
// wipes out once it is done with it.
[[nodiscard]] bool copySharedKeyText(char out[kSharedKeyHexDigits + 1]);

}  // namespace orvex
