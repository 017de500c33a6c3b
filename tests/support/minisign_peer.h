// Debian's minisign as the independent maker of keys and signatures: the
// tests never sign with code of their own.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A folder of its own under the test's temporary folder, removed with it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path(const std::string& name) const { return _dir + "/" + name; }

 private:
  std::string _dir;
};

struct MinisignKey {
  std::string publicFile;  // NAME.pub
  std::string secretFile;  // NAME.key
  std::string id;          // the digits of the public key's comment line
};

// A key pair without password (minisign -G -W); fails the test when minisign fails.
MinisignKey make_minisign_key(const ScratchDir& dir, const std::string& name);
// Signs file into file.minisig with this trusted comment; legacy signs the file
// itself ("Ed") instead of its BLAKE2b-512 hash ("ED").
void minisign_sign(const MinisignKey& key, const std::string& file, const std::string& comment,
                   bool legacy = false);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace test_support
