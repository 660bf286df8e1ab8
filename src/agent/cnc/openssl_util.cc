#include "agent/cnc/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace ostrel::agent::cnc::ossl {

core::Error LastError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : "error " + std::to_string(code);
  }
  return core::Error::New(std::move(text));
}

std::string BioContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

bool FirstPemBlock(std::string_view pem, std::string* der) {
  if (pem.size() > INT_MAX) return false;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // PEM_read_bio leaves "no start line" on the queue when there is no block: not an error to keep.
  ERR_clear_error();
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (ok != 1) return false;
  der->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return true;
}

}  // namespace ostrel::agent::cnc::ossl
