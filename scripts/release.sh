#!/bin/sh
# Builds the release launchers and writes dist/:
#
#   dist/TorvanelPLM-<version>-windows-x64.zip   TorvanelPLM.exe + LAYOUT.txt
#   dist/TorvanelPLM-<version>-linux-x64.zip     TorvanelPLM + LAYOUT.txt
#   dist/SHA256SUMS
#
# The version is the one of project() in the root CMakeLists.txt. Two
# checkouts of one commit give byte-identical zips (docs/release.md says
# how). The Windows launcher is Authenticode-signed when TORVANEL_SIGN_CERT
# and TORVANEL_SIGN_KEY name a certificate and its private key, and the
# signature is timestamped (RFC 3161) when TORVANEL_SIGN_TIMESTAMP_URL names
# a timestamp server; otherwise the release is unsigned and this script says
# so. The key is a file (PEM or DER; TORVANEL_SIGN_KEY_PASSWORD when it is
# encrypted) or, for a key held in a token or an HSM, a PKCS#11 URI
# ("pkcs11:token=...;object=...") with TORVANEL_SIGN_PKCS11_MODULE naming
# the token's PKCS#11 module and TORVANEL_SIGN_KEY_PASSWORD its PIN; the
# certificate is then a file or a PKCS#11 URI too. Runs from a checkout at
# any path, spaces included.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
python=/usr/bin/python3

scripts/install-packages.sh g++ cmake make git python3 osslsigncode \
  g++-mingw-w64-x86-64-posix

# One build environment whatever the caller's: no flags from outside, one
# locale, one time zone, one file mode.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS MAKEFLAGS
export LC_ALL=C TZ=UTC
umask 022

# Anything that needs a date takes the commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null); then
    echo "release: not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "release: warning: uncommitted changes; this release is not the" \
    "commit's" >&2
fi

# Signing needs both the certificate and the key, or neither.
sign_cert=${TORVANEL_SIGN_CERT:-}
sign_key=${TORVANEL_SIGN_KEY:-}
if [ -n "$sign_cert" ] || [ -n "$sign_key" ]; then
  if [ -z "$sign_cert" ] || [ -z "$sign_key" ]; then
    echo "release: set both TORVANEL_SIGN_CERT and TORVANEL_SIGN_KEY," \
      "or neither" >&2
    exit 1
  fi
  for f in "$sign_cert" "$sign_key"; do
    case $f in
    pkcs11:*) ;;
    *)
      if [ ! -r "$f" ]; then
        echo "release: cannot read $f" >&2
        exit 1
      fi
      ;;
    esac
  done
fi
# A key in a token: osslsigncode reaches it through OpenSSL's PKCS#11
# engine (libengine-pkcs11-openssl) and the token's own module.
pkcs11_module=${TORVANEL_SIGN_PKCS11_MODULE:-}
case $sign_key in
pkcs11:*)
  if [ -z "$pkcs11_module" ]; then
    echo "release: a PKCS#11 key needs TORVANEL_SIGN_PKCS11_MODULE" \
      "(the token's PKCS#11 module)" >&2
    exit 1
  fi
  if [ ! -r "$pkcs11_module" ]; then
    echo "release: cannot read $pkcs11_module" >&2
    exit 1
  fi
  scripts/install-packages.sh libengine-pkcs11-openssl
  ;;
*)
  pkcs11_module=
  case $sign_cert in
  pkcs11:*)
    echo "release: a certificate in a token needs its key there too" >&2
    exit 1
    ;;
  esac
  ;;
esac
timestamp_url=${TORVANEL_SIGN_TIMESTAMP_URL:-}
if [ -n "$timestamp_url" ] && [ -z "$sign_cert" ]; then
  echo "release: TORVANEL_SIGN_TIMESTAMP_URL without a certificate to sign" \
    "with" >&2
  exit 1
fi

for preset in release-linux release-windows; do
  cmake --preset "$preset" --fresh >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  build/release-linux/CMakeCache.txt)
windows_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
  build/release-windows/CMakeCache.txt)
if [ -z "$version" ] || [ "$version" != "$windows_version" ]; then
  echo "release: no project version in the build caches" \
    "('$version', '$windows_version')" >&2
  exit 1
fi

stage=build/release-stage
rm -rf "$stage" dist
mkdir -p "$stage/windows-x64" "$stage/linux-x64" dist

cp build/release-linux/portable/launcher/TorvanelPLM "$stage/linux-x64/"
exe=build/release-windows/portable/launcher/TorvanelPLM.exe
if [ -n "$sign_cert" ]; then
  # Without a timestamp server the signature carries the commit's date as
  # its signing time, so signing is as reproducible as the build; it then
  # counts only while the certificate is valid. With one (RFC 3161, -ts),
  # the server's token dates the signature, which then outlives the
  # certificate, and the signed file is no longer reproducible (what it
  # signs still is: see docs/release.md). The key's password (a token's
  # PIN) goes through a pipe, never on a command line.
  if [ -n "$timestamp_url" ]; then
    set -- -ts "$timestamp_url"
  else
    set -- -time "$SOURCE_DATE_EPOCH"
  fi
  case $sign_cert in
  pkcs11:*) set -- -pkcs11cert "$sign_cert" "$@" ;;
  *) set -- -certs "$sign_cert" "$@" ;;
  esac
  if [ -n "$pkcs11_module" ]; then
    set -- -pkcs11module "$pkcs11_module" "$@"
    if [ -n "${TORVANEL_SIGN_PKCS11_ENGINE:-}" ]; then
      set -- -pkcs11engine "$TORVANEL_SIGN_PKCS11_ENGINE" "$@"
    fi
  fi
  set -- sign "$@" -key "$sign_key" -h sha256 \
    -n "Torvanel PLM Portable launcher" \
    -in "$exe" -out "$stage/windows-x64/TorvanelPLM.exe"
  if [ -n "${TORVANEL_SIGN_KEY_PASSWORD:-}" ]; then
    printf '%s' "$TORVANEL_SIGN_KEY_PASSWORD" |
      osslsigncode "$@" -readpass - >/dev/null
  else
    osslsigncode "$@" </dev/null >/dev/null
  fi
  echo "release: TorvanelPLM.exe signed with $sign_cert"
  if [ -n "$timestamp_url" ]; then
    echo "release: the signature is timestamped by $timestamp_url"
  else
    echo "release: the signature has no timestamp (set" \
      "TORVANEL_SIGN_TIMESTAMP_URL to add one)"
  fi
else
  cp "$exe" "$stage/windows-x64/"
  echo "release: TorvanelPLM.exe is NOT signed (set TORVANEL_SIGN_CERT and" \
    "TORVANEL_SIGN_KEY to sign it)"
fi

cat >"$stage/windows-x64/LAYOUT.txt" <<EOF
Torvanel PLM Portable $version - launcher for 64-bit Windows 10 and 11

TorvanelPLM.exe goes at the top of the portable folder, beside app and
runtime. It finds everything else from its own location:

TorvanelPLM_Portable\\
  TorvanelPLM.exe                             this launcher
  app\\run_portable.py                         the application server's start script
  runtime\\windows-x64\\mongodb\\mongod.exe      the database server
  runtime\\windows-x64\\python\\python.exe       the Python interpreter
  runtime\\windows-x64\\site-packages\\          the application's packages
  logs\\                                       written: launcher.log, database.log, server.log
  logs\\run-<date>_<time>\\                     the logs of the five runs before this one
  session-data\\db\\                            written: the database of this run, emptied at every start

To set up: unzip into the folder that holds TorvanelPLM_Portable (the
zip holds TorvanelPLM_Portable\\TorvanelPLM.exe and this file), so that
TorvanelPLM.exe lands beside app and runtime. Explorer's Extract All
proposes a new folder named after the zip: choose the folder above
TorvanelPLM_Portable instead, or move TorvanelPLM.exe there afterwards.

Without runtime\\windows-x64 next to it, the launcher shows a message box
titled "Torvanel PLM" that says it cannot find its runtime folder and
names the folder it looked for; after OK it ends (exit status 1) and
writes nothing. Where no message box can be shown, the same text goes to
standard error.

When the drive's logs or session-data folder can't be used (a read-only
or full drive, a link, another user's folder), the logs and the session
data go to the user's temporary folder instead (TorvanelPLM-logs,
TorvanelPLM-session); the launcher says why and names that folder.

Double-click TorvanelPLM.exe to start; keep its window open while
Torvanel PLM is used. Shut Down in the page, or closing the window,
stops everything.
EOF

cat >"$stage/linux-x64/LAYOUT.txt" <<EOF
Torvanel PLM Portable $version - launcher for 64-bit Linux (x86-64)

TorvanelPLM goes at the top of the portable folder, beside app and
runtime. It finds everything else from its own location:

TorvanelPLM_Portable/
  TorvanelPLM                              this launcher
  app/run_portable.py                      the application server's start script
  runtime/linux-x64/mongodb/mongod         the database server
  runtime/linux-x64/python/bin/python3     the Python interpreter
  runtime/linux-x64/site-packages/         the application's packages
  logs/                                    written: launcher.log, database.log, server.log
  logs/run-<date>_<time>/                  the logs of the five runs before this one
  session-data/db/                         written: the database of this run, emptied at every start

To set up: unzip into the folder that holds TorvanelPLM_Portable (the
zip holds TorvanelPLM_Portable/TorvanelPLM and this file), for example
  unzip TorvanelPLM-$version-linux-x64.zip -d /media/usb
so that TorvanelPLM lands beside app and runtime; unzip keeps its
executable mode.

Without runtime/linux-x64 next to it, the launcher prints on standard
error that it cannot find its runtime folder, with the folder it looked
for, and ends (exit status 1) without writing anything.

When the drive's logs or session-data folder can't be used (a read-only
or full drive, a link, another user's folder), the logs and the session
data go to the private folder torvanel-<uid> in the temporary folder
(\$TMPDIR, else /tmp) instead (TorvanelPLM-logs, TorvanelPLM-session); the
launcher says why and names that folder.

Run ./TorvanelPLM in a terminal and keep it open while Torvanel PLM is
used. Shut Down in the page, Ctrl+C, or closing the terminal stops
everything.
EOF

# Zips as plain data: entries in a fixed order under one folder, the
# commit's date on every entry, fixed permissions, fixed compression. The
# Windows text gets CRLF line ends.
"$python" - "$stage" "dist" "$version" "$SOURCE_DATE_EPOCH" <<'EOF'
import sys, time, zipfile

stage, dist, version, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
# Zip dates start in 1980 and have two-second steps.
stamp = time.gmtime(max(epoch, 315532800))
date_time = stamp[:5] + (stamp[5] - stamp[5] % 2,)

platforms = [
    ("windows-x64", [("TorvanelPLM.exe", 0o755, False), ("LAYOUT.txt", 0o644, True)]),
    ("linux-x64", [("TorvanelPLM", 0o755, False), ("LAYOUT.txt", 0o644, False)]),
]
for platform, files in platforms:
    name = f"{dist}/TorvanelPLM-{version}-{platform}.zip"
    with zipfile.ZipFile(name, "w") as archive:
        for file, mode, crlf in files:
            with open(f"{stage}/{platform}/{file}", "rb") as source:
                data = source.read()
            if crlf:
                data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            entry = zipfile.ZipInfo(f"TorvanelPLM_Portable/{file}", date_time)
            entry.create_system = 3  # Unix: the mode below counts
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data, compresslevel=9)
    print(f"release: {name}")
EOF

echo "release: what TorvanelPLM.exe imports (scripts/imports.sh):"
OBJDUMP=x86_64-w64-mingw32-objdump scripts/imports.sh "$exe"

(cd dist && sha256sum -- *.zip >SHA256SUMS)
cat dist/SHA256SUMS
