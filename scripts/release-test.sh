#!/bin/sh
# Tests the release packaging (scripts/release.sh) on the committed HEAD:
#
#  - two fresh clones at two different paths (one with a space) give
#    identical SHA256SUMS, and neither clone's path is inside a launcher;
#  - each zip holds the launcher and LAYOUT.txt, stripped, with fixed modes;
#  - the Windows launcher's version resource carries the project() version
#    and every field a release names; its PE header has no timestamp;
#  - signed with a throwaway self-signed certificate and timestamped by a
#    throwaway RFC 3161 timestamp authority on loopback (openssl ts behind
#    scripts/timestamp-authority.py), the first clone with the key in an
#    encrypted file, the second with the key and the certificate in a
#    SoftHSM token (PKCS#11, as a hardware token holds them), the launcher
#    and its timestamp verify in both, what was signed is the unsigned
#    launcher byte for byte, and one changed byte fails the check.
#
# Uncommitted changes are not part of the test: it clones HEAD.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3

"$repo/scripts/install-packages.sh" git openssl osslsigncode python3 \
  python3-pefile binutils binutils-mingw-w64-x86-64 softhsm2 opensc \
  libengine-pkcs11-openssl

head=$(git -C "$repo" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/torvanel-release-test.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
status=0

failed() {
  echo "FAILED: $*" >&2
  status=1
}

# Runs release.sh in a clone; its output goes to a log, shown on failure.
release() {
  clone=$1
  log=$2
  shift 2
  if ! (cd "$clone" && env "$@" scripts/release.sh) >"$log" 2>&1; then
    cat "$log" >&2
    echo "release.sh failed in $clone" >&2
    exit 1
  fi
}

# Takes a zip's entries apart into a folder, and prints each entry's name
# and mode.
unpack() {
  "$python" - "$1" "$2" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for entry in archive.infolist():
        print(entry.filename, oct(entry.external_attr >> 16))
        archive.extract(entry, sys.argv[2])
EOF
}

# Two clones at paths of different lengths: a path of the build machine
# left in a binary makes the zips differ. The second path has a space,
# which every step of the build must take as part of the path.
one=$work/one
two="$work/second clone"
for clone in "$one" "$two"; do
  git clone --quiet --no-checkout "$repo" "$clone"
  git -C "$clone" checkout --quiet --detach "$head"
done

echo "--- unsigned release, twice"
for clone in "$one" "$two"; do
  release "$clone" "$clone.log" TORVANEL_SIGN_CERT= TORVANEL_SIGN_KEY=
  grep -q "NOT signed" "$clone.log" || failed "no word on the missing signature"
done
if cmp -s "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS"; then
  echo "ok: both clones give the same zips"
else
  failed "the two clones give different zips"
  diff "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS" >&2 || true
fi
(cd "$one/dist" && sha256sum --quiet -c SHA256SUMS) ||
  failed "SHA256SUMS does not match the zips"

version=$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' \
  "$one/CMakeLists.txt")
[ -n "$version" ] || failed "no project() version in CMakeLists.txt"
expected="TorvanelPLM-$version-linux-x64.zip
TorvanelPLM-$version-windows-x64.zip"
[ "$(cd "$one/dist" && ls -- *.zip)" = "$expected" ] ||
  failed "zips are not named after version $version: $(ls "$one/dist")"

echo "--- zip contents"
for clone in "$one" "$two"; do
  for platform in windows-x64 linux-x64; do
    out=$clone/unpacked/$platform
    entries=$(unpack "$clone/dist/TorvanelPLM-$version-$platform.zip" "$out")
    case $platform in
    windows-x64) launcher=TorvanelPLM.exe ;;
    *) launcher=TorvanelPLM ;;
    esac
    want="TorvanelPLM_Portable/$launcher 0o100755
TorvanelPLM_Portable/LAYOUT.txt 0o100644"
    [ "$entries" = "$want" ] ||
      failed "$platform zip holds: $entries"
    grep -q "runtime.$platform" "$out/TorvanelPLM_Portable/LAYOUT.txt" ||
      failed "$platform LAYOUT.txt does not name runtime/$platform"
    # No path of this machine: not the clone's, not the work folder's.
    if strings -a "$out/TorvanelPLM_Portable/$launcher" |
      grep -F -e "$work" -e "$repo"; then
      failed "$platform launcher of $clone holds a build path"
    fi
  done
done
elf=$one/unpacked/linux-x64/TorvanelPLM_Portable/TorvanelPLM
if readelf -S "$elf" | grep -q -e '\.symtab' -e '\.debug'; then
  failed "the Linux launcher is not stripped"
fi
readelf -n "$elf" | grep -q "Build ID" || failed "the Linux launcher has no build id"

echo "--- Windows header and version resource"
exe=$one/unpacked/windows-x64/TorvanelPLM_Portable/TorvanelPLM.exe
"$python" - "$exe" "$version" <<'EOF' || failed "Windows launcher: see above"
import sys, pefile

path, version = sys.argv[1], sys.argv[2]
pe = pefile.PE(path)
errors = []
if pe.FILE_HEADER.TimeDateStamp != 0:
    errors.append(f"PE timestamp {pe.FILE_HEADER.TimeDateStamp}, not 0")
if pe.FILE_HEADER.PointerToSymbolTable or pe.FILE_HEADER.NumberOfSymbols:
    errors.append("not stripped: a COFF symbol table is present")
if any(s.Name.rstrip(b"\0").startswith(b".debug") for s in pe.sections):
    errors.append("not stripped: .debug sections are present")

strings = {}
for info in getattr(pe, "FileInfo", []):
    for block in info:
        if getattr(block, "Key", b"") == b"StringFileInfo":
            for table in block.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
expected = {
    "FileVersion": version,
    "ProductVersion": version,
    "ProductName": "Torvanel PLM",
    "OriginalFilename": "TorvanelPLM.exe",
    "InternalName": "TorvanelPLM",
}
for key, value in expected.items():
    if strings.get(key) != value:
        errors.append(f"{key} is {strings.get(key)!r}, not {value!r}")
for key in ("CompanyName", "LegalCopyright", "FileDescription"):
    if not strings.get(key, "").strip():
        errors.append(f"{key} is missing or empty")
if strings.get("CompanyName") and strings["CompanyName"] not in strings.get("LegalCopyright", ""):
    errors.append("LegalCopyright does not name the CompanyName")

parts = [int(p) for p in version.split(".")] + [0, 0, 0]
fixed = pe.VS_FIXEDFILEINFO[0] if hasattr(pe, "VS_FIXEDFILEINFO") else None
if fixed is None:
    errors.append("no VS_FIXEDFILEINFO")
else:
    want = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    for name, got in (("FILEVERSION", (fixed.FileVersionMS, fixed.FileVersionLS)),
                      ("PRODUCTVERSION", (fixed.ProductVersionMS, fixed.ProductVersionLS))):
        if got != want:
            errors.append(f"{name} is {got}, not {want}")
for e in errors:
    print("  " + e)
print("  " + ", ".join(f"{k}={v}" for k, v in sorted(strings.items())))
sys.exit(1 if errors else 0)
EOF

echo "--- signed and timestamped release, twice"
certs=$work/certs
mkdir -p "$certs"
password=throwaway-$$
openssl req -x509 -newkey rsa:2048 -days 1 -sha256 \
  -subj "/CN=Torvanel release test/O=Torvanel" \
  -keyout "$certs/key.pem" -out "$certs/cert.pem" \
  -passout "pass:$password" 2>"$certs/openssl.log" ||
  { cat "$certs/openssl.log" >&2; exit 1; }

# The timestamp authority: a root, a timestamping certificate under it, and
# openssl ts's configuration, all files of this run.
cat >"$certs/tsa.cnf" <<EOF
[ tsa ]
default_tsa = tsa_config

[ tsa_config ]
dir = $certs
serial = \$dir/tsa-serial
crypto_device = builtin
signer_cert = \$dir/tsa.pem
certs = \$dir/tsa-root.pem
signer_key = \$dir/tsa-key.pem
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256

[ tsa_ext ]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
EOF
echo 01 >"$certs/tsa-serial"
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -sha256 \
    -subj "/CN=Torvanel release test TSA root" \
    -keyout "$certs/tsa-root-key.pem" -out "$certs/tsa-root.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Torvanel release test TSA" \
      -keyout "$certs/tsa-key.pem" -out "$certs/tsa.csr" &&
    openssl x509 -req -in "$certs/tsa.csr" -CA "$certs/tsa-root.pem" \
      -CAkey "$certs/tsa-root-key.pem" -CAcreateserial -days 1 -sha256 \
      -extfile "$certs/tsa.cnf" -extensions tsa_ext -out "$certs/tsa.pem"
} >"$certs/tsa-openssl.log" 2>&1 ||
  { cat "$certs/tsa-openssl.log" >&2; exit 1; }
"$python" "$repo/scripts/timestamp-authority.py" "$certs/tsa.cnf" "$certs" \
  "$certs/tsa-port" 2>"$certs/tsa.log" &
tsa=$!
trap 'kill "$tsa" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
for _ in $(seq 100); do
  [ -s "$certs/tsa-port" ] && break
  sleep 0.1
done
if [ ! -s "$certs/tsa-port" ]; then
  cat "$certs/tsa.log" >&2
  echo "the timestamp authority did not start" >&2
  exit 1
fi
tsa_url=http://127.0.0.1:$(cat "$certs/tsa-port")/

# The same key and certificate in a token of a SoftHSM store of this run,
# behind a PIN: a key that can't be read out of its token.
softhsm_module=/usr/lib/softhsm/libsofthsm2.so
pin=4711-$$
mkdir -p "$certs/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$certs/tokens" >"$certs/softhsm2.conf"
export SOFTHSM2_CONF="$certs/softhsm2.conf"
{
  softhsm2-util --init-token --free --label torvanel-release-test \
    --pin "$pin" --so-pin "so-$pin" &&
    openssl pkey -in "$certs/key.pem" -passin "pass:$password" \
      -outform DER -out "$certs/key.der" &&
    openssl x509 -in "$certs/cert.pem" -outform DER -out "$certs/cert.der" &&
    for object in privkey:key.der cert:cert.der; do
      pkcs11-tool --module "$softhsm_module" \
        --token-label torvanel-release-test --login --pin "$pin" \
        --write-object "$certs/${object#*:}" --type "${object%%:*}" \
        --id 01 --label launcher-signing || exit 1
    done
  rm -f "$certs/key.der"
} >"$certs/softhsm.log" 2>&1 || { cat "$certs/softhsm.log" >&2; exit 1; }
token="pkcs11:token=torvanel-release-test;object=launcher-signing"

release "$one" "$one-signed.log" TORVANEL_SIGN_CERT="$certs/cert.pem" \
  TORVANEL_SIGN_KEY="$certs/key.pem" TORVANEL_SIGN_KEY_PASSWORD="$password" \
  TORVANEL_SIGN_TIMESTAMP_URL="$tsa_url"
release "$two" "$two-signed.log" TORVANEL_SIGN_CERT="$token;type=cert" \
  TORVANEL_SIGN_KEY="$token;type=private" TORVANEL_SIGN_KEY_PASSWORD="$pin" \
  TORVANEL_SIGN_PKCS11_MODULE="$softhsm_module" \
  TORVANEL_SIGN_TIMESTAMP_URL="$tsa_url"
for clone in "$one" "$two"; do
  if grep -q "NOT signed" "$clone-signed.log"; then
    failed "signed release says unsigned"
  fi
  grep -q "timestamped by $tsa_url" "$clone-signed.log" ||
    failed "signed release does not name its timestamp server"
done
# A timestamp is the server's, so the signed zips differ; what was signed
# does not: without its signature, each clone's launcher is the unsigned
# release's, byte for byte, and the Linux zips are as before.
unsigned=$one/unpacked/windows-x64/TorvanelPLM_Portable/TorvanelPLM.exe
for clone in "$one" "$two"; do
  out=$clone/unpacked-signed
  unpack "$clone/dist/TorvanelPLM-$version-windows-x64.zip" "$out" >/dev/null
  osslsigncode remove-signature \
    -in "$out/TorvanelPLM_Portable/TorvanelPLM.exe" \
    -out "$out/payload.exe" >/dev/null 2>&1 ||
    failed "no signature to remove in $clone"
  cmp -s "$out/payload.exe" "$unsigned" ||
    failed "the signed launcher of $clone is not the unsigned one signed"
done
grep "linux-x64" "$one/dist/SHA256SUMS" >"$work/linux-one"
grep "linux-x64" "$two/dist/SHA256SUMS" >"$work/linux-two"
cmp -s "$work/linux-one" "$work/linux-two" ||
  failed "the Linux zips differ between the clones"
for clone in "$one" "$two"; do
  exe=$clone/unpacked-signed/TorvanelPLM_Portable/TorvanelPLM.exe
  if osslsigncode verify -CAfile "$certs/cert.pem" \
    -TSA-CAfile "$certs/tsa-root.pem" -in "$exe" >"$work/verify.log" 2>&1 &&
    grep -q "Timestamp Server Signature verification: ok" "$work/verify.log"; then
    echo "ok: the signature and its timestamp verify ($clone)"
  else
    cat "$work/verify.log" >&2
    failed "the signature or its timestamp does not verify in $clone"
  fi
done
# One changed byte in the code must fail the check.
"$python" - "$exe" "$work/tampered.exe" <<'EOF'
import sys, pefile
pe = pefile.PE(sys.argv[1])
text = next(s for s in pe.sections if s.Name.rstrip(b"\0") == b".text")
data = bytearray(open(sys.argv[1], "rb").read())
data[text.PointerToRawData + 64] ^= 0xFF
open(sys.argv[2], "wb").write(data)
EOF
if osslsigncode verify -CAfile "$certs/cert.pem" -in "$work/tampered.exe" \
  >/dev/null 2>&1; then
  failed "a changed launcher still verifies"
fi

if [ $status -ne 0 ]; then
  echo "release test FAILED"
  exit 1
fi
echo "release test passed"
