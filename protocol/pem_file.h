// readPemObjects: every object of one kind in a PEM file (certificates,
// CRLs), the one reader both programs use, so that the end of a file, a
// block that does not parse and an unreadable file are told apart the same
// way everywhere. Each caller words the failure for its own messages.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "protocol/tls_errors.h"
#include "protocol/tls_ptr.h"

namespace orvex {

enum class PemRead {
  kOk,          // at least one object, and the file read to its end
  kCannotOpen,  // the file cannot be opened: error is errno's value
  kBadBlock,    // a block of the kind does not parse: block is its number (from 1)
  kNone,        // the file holds no object of the kind
};

struct PemFailure {
  int error = 0;          // kCannotOpen: errno
  std::size_t block = 0;  // kBadBlock: the block's number
  std::string reason;     // kBadBlock: the library's reason
};

// endOfPem: the last PEM read failed only because no further block starts
// (or nothing was queued), which is how every read of a file ends.
inline bool endOfPem() {
  const unsigned long err = ERR_peek_last_error();
  return err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
}

// readPemObjects: appends to out every object that read (a PEM_read_bio_*
// function) takes from file; blocks of other kinds are passed over. The
// error queue is empty afterwards, but for kCannotOpen.
template <typename Ptr, typename Read>
PemRead readPemObjects(const std::string& file, Read read, std::vector<Ptr>& out, PemFailure& failure) {
  errno = 0;
  BioPtr in(BIO_new_file(file.c_str(), "r"));
  if (!in) {
    // errno names the cause; the library's report of the call stays queued
    // for a caller that logs it.
    failure.error = errno;
    return PemRead::kCannotOpen;
  }
  ERR_clear_error();
  const std::size_t before = out.size();
  for (;;) {
    Ptr object(read(in.get(), nullptr, nullptr, nullptr));
    if (!object) break;
    out.push_back(std::move(object));
  }
  if (!endOfPem()) {
    failure.block = out.size() - before + 1;
    failure.reason = takeTlsReason();
    return PemRead::kBadBlock;
  }
  ERR_clear_error();
  return out.size() == before ? PemRead::kNone : PemRead::kOk;
}

}  // namespace orvex
