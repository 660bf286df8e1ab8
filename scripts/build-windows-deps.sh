#!/usr/bin/env bash
# Cross-builds the libraries of the Windows target from Debian's own source packages, once per
# machine. The result lives outside the tree, in a directory named by a key over the source
# versions, the cross compiler and this script, so that every later build and CI run on the machine
# reuses it and a version change builds a fresh one beside the old.
#   scripts/build-windows-deps.sh      builds when missing; prints the installation prefix on stdout
# OSTREL_WINDOWS_DEPS_CACHE overrides the cache root; JOBS the parallel jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DEPS_JOBS:-$(nproc)}
triple=x86_64-w64-mingw32
log() { echo "windows-deps: $*" >&2; }

cache_root=${OSTREL_WINDOWS_DEPS_CACHE:-/var/cache/ostrel-windows-deps}
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
  cache_root=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/ostrel-windows-deps
  mkdir -p "$cache_root"
fi

# Source package, and the host package whose version the cross build follows: the host's protoc
# generates the code the Windows libprotobuf must accept, so the versions are kept in step.
sources=(openssl:libssl-dev curl:libcurl4-openssl-dev yaml-cpp:libyaml-cpp-dev protobuf:libprotobuf-dev
         re2:libre2-dev fmtlib:libfmt-dev uchardet:libuchardet-dev googletest:libgtest-dev)

key_text=""
for entry in "${sources[@]}"; do
  src=${entry%%:*} bin=${entry#*:}
  ver=$(dpkg-query -W -f='${source:Version}' "$bin")
  key_text+="$src=$ver "
done
key_text+="zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) "
key_text+="cc=$($triple-g++-posix -dumpfullversion) gcc-mingw-w64=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix) "
key_text+="script=$(sha256sum "$0" | cut -c1-16)"
key=$(echo "$key_text" | sha256sum | cut -c1-20)
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

started=$(date +%s)
log "building into $prefix ($key_text)"
work=$cache_root/work-$key
# Only one build runs at a time (the lock): what an interrupted one left is of no use.
rm -rf "$cache_root"/work-* "$prefix"
for old in "$cache_root"/*/; do
  [ -f "$old/.complete" ] || rm -rf "$old"
done
mkdir -p "$work/apt/lists/partial" "$work/src" "$prefix"

# A deb-src entry for every deb entry of this machine's own apt sources, in a private apt state so
# that the machine's package lists are left as they are.
aptdir=$work/apt
: >"$aptdir/sources.list"
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >>"$aptdir/sources.list"
fi
mkdir -p "$aptdir/sources.list.d"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$aptdir/sources.list.d/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
          -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" update -q >&2

# The host's version first; when the archive no longer offers it, or a file of it cannot be had, the
# other offered versions, newest first. The version taken is recorded in the prefix.
fetch() {
  local src=$1 ver=$2 v
  mkdir -p "$work/src/$src"
  for v in "$ver" $(apt-cache "${apt_opts[@]}" showsrc "$src" | sed -n 's/^Version: //p' | sort -rV); do
    rm -rf "${work:?}/src/$src" && mkdir -p "$work/src/$src"
    if (cd "$work/src/$src" && apt-get "${apt_opts[@]}" source -q "$src=$v" >&2 2>&1); then
      echo "$src $v" >>"$work/taken"
      find "$work/src/$src" -mindepth 1 -maxdepth 1 -type d | head -1
      return 0
    fi
    log "$src $v could not be fetched"
  done
  log "no source of $src could be fetched"
  return 1
}

cmake_cross() {
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/build-mingw" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DOSTREL_WINDOWS_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
  cmake --build "$dir/build-mingw" -j "$jobs" >&2
  cmake --install "$dir/build-mingw" >&2
}

declare -A version
for entry in "${sources[@]}"; do
  src=${entry%%:*} bin=${entry#*:}
  version[$src]=$(dpkg-query -W -f='${source:Version}' "$bin")
done

t=$(date +%s)
dir=$(fetch openssl "${version[openssl]}")
# The configuration directory is compiled into libcrypto, which reads openssl.cnf from it: it must
# name a place only administrators can write on the Windows host, never this build's directory (a
# rootless path there lands on a drive root every user may write to). Without DSO support no
# engine or provider module is ever loaded from a compiled-in path either.
(cd "$dir" &&
  ./Configure mingw64 --cross-compile-prefix=$triple- no-tests no-shared no-dso \
    --prefix="$prefix" --libdir=lib "--openssldir=C:/Program Files/Common Files/SSL" >&2 &&
  make -j"$jobs" build_libs >&2 &&
  make install_dev >&2)
log "openssl: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch curl "${version[curl]}")
cmake_cross "$dir" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
log "curl: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch yaml-cpp "${version[yaml-cpp]}")
cmake_cross "$dir" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF \
  -DYAML_BUILD_SHARED_LIBS=OFF
log "yaml-cpp: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch protobuf "${version[protobuf]}")
cmake_cross "$dir" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
log "protobuf: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch re2 "${version[re2]}")
# Debian's source leaves out the generated character-class tables; they are made again from the
# machine's Unicode data, as Debian's own build does.
(cd "$dir" && perl re2/make_perl_groups.pl >re2/perl_groups.cc && python3 re2/make_unicode_groups.py >re2/unicode_groups.cc &&
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc)
cmake_cross "$dir" -DRE2_BUILD_TESTING=OFF
log "re2: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch fmtlib "${version[fmtlib]}")
cmake_cross "$dir" -DFMT_TEST=OFF -DFMT_DOC=OFF
log "fmt: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch uchardet "${version[uchardet]}")
cmake_cross "$dir" -DBUILD_BINARY=OFF -DBUILD_STATIC=ON
log "uchardet: $(($(date +%s) - t)) s"

t=$(date +%s)
dir=$(fetch googletest "${version[googletest]}")
cmake_cross "$dir" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
log "googletest: $(($(date +%s) - t)) s"

{ echo "$key_text"; cat "$work/taken"; } >"$prefix/versions"
touch "$prefix/.complete"
rm -rf "$work"
log "done in $(($(date +%s) - started)) s"
echo "$prefix"
