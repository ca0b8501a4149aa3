#!/bin/sh
# Builds the static libraries that the release launcher links and prints the
# folder they are installed in (include/, lib/). This is the one place that
# fetches and builds third-party code: the packages, their versions and every
# build option are below.
#
#   curl, ISA-L (libisal): built here as static archives from the source
#     packages of this machine's release; apt picks the newest, security
#     updates included, and checks each against its signed .dsc. curl with
#     its CMake build, ISA-L with its plain makefile (Makefile.unx).
#   c-ares, nghttp2: Debian's own static archives (libc-ares-dev,
#     libnghttp2-dev), copied into the folder with their headers; curl is
#     built against these copies.
#   OpenSSL, zlib: Debian's own static archives (libssl-dev, zlib1g-dev),
#     linked from where Debian keeps them.
#
# With --arch arm64 the same libraries are built for aarch64 with Debian's
# cross compiler (aarch64-linux-gnu-gcc), ISA-L with its NEON code. Debian's
# arm64 packages of c-ares, nghttp2, OpenSSL and zlib, and those of
# GoogleTest and nlohmann/json for the unit tests, are downloaded with
# apt-get download (never installed) and unpacked into the folder; so is
# the C library (libc6-dev, libc6, linux-libc-dev), into sysroot/ in
# Debian's multiarch layout, in place of the cross compiler's older copy.
# All at exactly the versions this machine has, so that both launchers carry
# the same: should Debian's archive no longer hold one of them, the build
# stops and asks for scripts/install-deps.sh demo, which brings the
# machine's up to date (the unit tests' libraries, which the launcher does
# not carry, take Debian's newest then). The CMake toolchain is
# cmake/aarch64-linux-gnu.cmake.
#
# A build starts few processes (about 1,400, where the configure scripts and
# libtool started 30,000): on some machines each start costs 5 ms, and a
# configure script starts its processes one after another. curl's CMake
# checks are answered up front from cmake/curl_checks.cmake, what they find
# on Debian 12 x86-64, and for arm64 too but for one header its sysroot
# lacks (CURL_TARGET_ANSWERS); --check-answers runs the real checks and
# compares.
#
# The source list is our own, derived from the machine's apt sources (same
# addresses and suites, Types: deb-src), with apt state kept in the cache, so
# the machine's apt configuration is left as it was (arm64: a list of its
# own too, Types: deb, with apt state of its own and no dpkg status). A
# build is cached under
# ${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party/KEY, KEY naming
# the versions of the four libraries and a hash of the build options: a
# second run, or a fresh clone on the same machine, reuses it; a security
# update of a source package or of Debian's archives builds anew. arm64
# builds are cached under third-party/arm64/KEY, KEY naming the target, the
# cross compiler's version and the version of every package the launcher
# links (the C library's too), with a digest of the unit tests' ones.
# Without network apt keeps
# the lists it had, and so the build made from them; should apt-get update
# fail outright, the newest complete build made with the same options stands
# in.
#
#   scripts/third_party.sh                  builds, or finds the build, and
#                                           prints its folder
#   scripts/third_party.sh --fetch          only downloads the sources a
#                                           build would need: it needs apt
#                                           alone, so it can run while
#                                           install-deps.sh installs the rest
#   scripts/third_party.sh --check-answers  runs curl's real CMake checks,
#                                           prints their answers in the form
#                                           of cmake/curl_checks.cmake and
#                                           fails unless they are the file's
#   --arch arm64                            any of the three for aarch64
#                                           (default: --arch x86-64)
#
# Environment: MORVENA_THIRD_PARTY_CACHE (the cache folder),
# MORVENA_THIRD_PARTY_JOBS (parallel compile jobs; default: all cores).
# Runs as root (apt-get update). Output: the prefix, alone on stdout; the rest
# goes to stderr, ending with the time of each step, the critical path and
# the number of processes started meanwhile.
set -eu

usage() {
  echo "usage: scripts/third_party.sh [--arch x86-64 | --arch arm64]" \
    "[--fetch | --check-answers]" >&2
  exit 2
}
MODE=build
ARCH=x86-64
while [ "$#" -gt 0 ]; do
  case "$1" in
    --fetch) MODE=fetch ;;
    --check-answers) MODE=check ;;
    --arch)
      [ "$#" -ge 2 ] || usage
      ARCH=$2
      shift
      ;;
    --arch=*) ARCH=${1#--arch=} ;;
    *) usage ;;
  esac
  shift
done
case "$ARCH" in
  x86-64 | x86_64 | amd64) ARCH=x86-64 ;;
  arm64 | aarch64) ARCH=arm64 ;;
  *) usage ;;
esac

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE="${MORVENA_THIRD_PARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party}"
JOBS="${MORVENA_THIRD_PARTY_JOBS:-$(nproc)}"
# Built here from their source packages.
SOURCES="curl libisal"
# Debian's static archives, by library name and binary package.
ARCHIVES="c-ares:libc-ares-dev nghttp2:libnghttp2-dev"

# Build options; the cache key hashes these, so changing one rebuilds. The
# hardening is the launcher's own (cmake/hardening.flags): for every target,
# then for this one's processor, then the debug information from which the
# hardening test reads each unit's flags back (the shipped file is
# stripped of it).
case "$ARCH" in
  x86-64) PROCESSOR=x86_64 ;;
  arm64) PROCESSOR=aarch64 ;;
esac
HARDENING=$(sed -n -e 's/^compile: //p' -e "s/^compile-$PROCESSOR: //p" \
  -e 's/^record: //p' "$ROOT/cmake/hardening.flags" | tr '\n' ' ')
CFLAGS_ALL="-O2 ${HARDENING% }"
# Build type None: our flags alone, as with a configure script.
CMAKE_ALL="-G Ninja -DCMAKE_BUILD_TYPE=None"
# HTTP and HTTPS over OpenSSL, HTTP/2 through nghttp2, names resolved by
# c-ares; every other protocol and optional library is named off, so nothing
# depends on what -dev packages the machine has. No zlib: the launcher
# decodes gzip itself. The CA defaults are the Debian paths; the launcher
# finds the bundle of other distributions itself. The library alone: no
# curl tool, tests or manual. curl's CMake build has no TLS-SRP, which the
# launcher never used.
CURL_OPTS="-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCURL_LTO=OFF
  -DCURL_ENABLE_SSL=ON -DCURL_USE_OPENSSL=ON
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs -DCURL_CA_FALLBACK=OFF
  -DUSE_NGHTTP2=ON -DENABLE_ARES=ON -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=ON
  -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_FILE=ON -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_DICT=ON
  -DCURL_DISABLE_TELNET=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_POP3=ON
  -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_GOPHER=ON
  -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_NETRC=ON -DENABLE_WEBSOCKETS=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF
  -DCURL_USE_NSS=OFF -DCURL_USE_WOLFSSL=OFF"
# What curl's CMake checks find here (a CMake initial cache).
CURL_ANSWERS="$ROOT/cmake/curl_checks.cmake"
# Where the target's checks find otherwise, given after those answers
# (-DNAME:INTERNAL=VALUE).
CURL_TARGET_ANSWERS=""
# ISA-L's Makefile.unx, told what it would otherwise ask uname, with its
# library's -D NDEBUG taken off (DEFINES): the asserts stay, as they did
# with its configure script. No strip: the objects stay as compiled. No
# programs are built, so no check for threads. Our flags go in CFLAGS_, the
# makefile's place for a platform's flags (the empty platform: Linux).
ISAL_OPTS="host_cpu=x86_64 arch= DEFINES= STRIP_gcc= have_threads=no"
ISAL_CFLAGS="-Wall $CFLAGS_ALL"
ISAL_PLATFORM=""

# The target. x86-64 is this machine's own: its builds sit in the cache
# folder itself. arm64 is built with Debian's cross compiler, and Debian's
# arm64 packages take the place of the machine's own (below); its builds sit
# in a folder of their own in the cache, with their own "current" and their
# own old builds to clear, so that neither target ever removes the other's.
BUILDS="$CACHE"
CROSS=""
TOOLCHAIN=""
if [ "$ARCH" = arm64 ]; then
  BUILDS="$CACHE/arm64"
  CROSS=aarch64-linux-gnu
  # The CMake toolchain the release-arm64 preset builds the launcher with.
  TOOLCHAIN="$ROOT/cmake/$CROSS.cmake"
  # ISA-L's NEON code, its aarch64 sources (.S) assembled by the compiler;
  # our flags go in CFLAGS_aarch64, that platform's place for them.
  # The compiler is named with the sysroot when ISA-L builds (build_isal).
  ISAL_OPTS="host_cpu=aarch64 arch=aarch64 AR=$CROSS-ar
    DEFINES= have_threads=no"
  ISAL_PLATFORM=aarch64
  # The sysroot holds the C library alone, without the libidn2 header that
  # this machine's may hold (libcurl4-openssl-dev brings it); curl would use
  # it only with libidn2, named off.
  CURL_TARGET_ANSWERS="-DHAVE_IDN2_H:INTERNAL="
fi
# Debian's arm64 packages that the arm64 build takes, by library name and
# binary package. Those the launcher links, at exactly this machine's
# versions: the static archives and headers of OpenSSL, zlib, c-ares and
# nghttp2, and the C library, unpacked whole into the sysroot.
TARGET_LINKED="c-ares:libc-ares-dev nghttp2:libnghttp2-dev
  openssl:libssl-dev zlib:zlib1g-dev"
# (libc6 is always glibc's version: libc6-dev asks for its own.)
TARGET_LIBC="glibc:libc6-dev libc6:libc6 linux:linux-libc-dev"
# Those of the unit tests alone (static archives, headers, CMake package
# files): this machine's versions where Debian still has them.
TARGET_TESTS="gtest:libgtest-dev gmock:libgmock-dev
  nlohmann-json:nlohmann-json3-dev"
TARGET_ARCHIVES="$TARGET_LINKED $TARGET_LIBC $TARGET_TESTS"
# How the cross compiler is told to take the C library's headers from the
# sysroot alone ("=" is the sysroot), in the order it searches its own: as
# cmake/aarch64-linux-gnu.cmake compiles C, for ISA-L's makefile.
TARGET_C_HEADERS="-nostdinc -isystem /usr/lib/gcc-cross/$CROSS/12/include \
-isystem =/usr/include/$CROSS -isystem =/usr/include"

log() { echo "third_party: $*" >&2; }

# Milliseconds since the run started.
STARTED_MS=$(date +%s%3N)
now() { echo $(($(date +%s%3N) - STARTED_MS)); }
# Every process started on the machine, ours and anyone else's.
processes() { awk '$1 == "processes" { print $2 }' /proc/stat; }
STARTED_PROCESSES=$(processes)

# --------------------------------------------------------------- apt sources

APT="$CACHE/apt"
APT_OPTS="-o Dir::Etc::SourceList=$APT/none.list
  -o Dir::Etc::SourceParts=$APT/sources.list.d
  -o Dir::State::Lists=$APT/lists
  -o Dir::Cache::Archives=$APT/archives
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root"
# Where the source packages are downloaded; emptied after each build.
DOWNLOADS="$APT/sources"
# arm64: Debian's binary packages, listed in an apt state of their own (deb
# entries, the arm64 architecture alone, no dpkg status) and fetched with
# apt-get download, which checks each against the signed lists. They are
# unpacked into the build's folder and never installed: the machine's dpkg
# and apt state stay as they are.
TARGET_APT="$BUILDS/apt"
TARGET_APT_OPTS="-o Dir::Etc::SourceList=$TARGET_APT/none.list
  -o Dir::Etc::SourceParts=$TARGET_APT/sources.list.d
  -o Dir::State::Lists=$TARGET_APT/lists
  -o Dir::State::status=$TARGET_APT/status
  -o Dir::Cache::Archives=$TARGET_APT/archives
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root -o Acquire::Languages=none
  -o APT::Architecture=$ARCH -o APT::Architectures=$ARCH"
# Where they are downloaded; emptied after each build.
TARGET_DEBS="$TARGET_APT/debs"

# Writes one deb-src entry per deb entry of the machine's own sources whose
# suite belongs to this release (CODENAME, CODENAME-updates,
# CODENAME-security, ...), keeping its address, components and signing key.
derive_sources() {
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  mkdir -p "$APT/sources.list.d" "$APT/lists/partial" "$APT/archives/partial"
  : > "$APT/none.list"
  out="$APT/sources.list.d/deb-src.sources"
  {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      # One-line form: deb [options] URI SUITE COMPONENT...
      awk -v codename="$codename" '
        $1 != "deb" { next }
        {
          opts = ""; i = 2
          if ($2 ~ /^\[/) {
            while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ }
            opts = opts " " $i; i++
          }
          uri = $i; suite = $(i + 1); comps = ""
          for (j = i + 2; j <= NF; j++) comps = comps " " $j
          if (suite != codename && index(suite, codename "-") != 1) next
          gsub(/^ *\[ *| *\] *$/, "", opts)
          print "Types: deb-src"
          print "URIs: " uri
          print "Suites: " suite
          print "Components:" comps
          n = split(opts, o, " ")
          for (k = 1; k <= n; k++)
            if (o[k] ~ /^signed-by=/) print "Signed-By: " substr(o[k], 11)
          print ""
        }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # deb822 form: paragraphs of "Field: value", continuation lines
      # indented, comments starting with #.
      awk -v codename="$codename" '
        function flush(   n, s, k, suites) {
          if (types ~ /(^| )deb( |$)/ && enabled != "no") {
            n = split(suitelist, s, " "); suites = ""
            for (k = 1; k <= n; k++)
              if (s[k] == codename || index(s[k], codename "-") == 1)
                suites = suites " " s[k]
            if (suites != "") {
              print "Types: deb-src"
              print "URIs: " uris
              print "Suites:" suites
              print "Components: " comps
              if (signedby != "") print "Signed-By: " signedby
              print ""
            }
          }
          types = uris = suitelist = comps = signedby = enabled = field = ""
        }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "signed-by") signedby = signedby "\n" $0; next }
        {
          field = tolower(substr($0, 1, index($0, ":") - 1))
          value = substr($0, index($0, ":") + 1)
          sub(/^[ \t]+/, "", value); sub(/[ \t]+$/, "", value)
          if (field == "types") types = value
          else if (field == "uris") uris = value
          else if (field == "suites") suitelist = value
          else if (field == "components") comps = value
          else if (field == "signed-by") signedby = value
          else if (field == "enabled") enabled = tolower(value)
        }
        END { flush() }' "$f"
    done
  } > "$out.new"
  if ! grep -q '^Types: deb-src' "$out.new"; then
    log "no deb entry for $codename in this machine's apt sources"
    exit 1
  fi
  mv "$out.new" "$out"
  [ -n "$CROSS" ] || return 0
  # The same entries for the target's binary packages.
  mkdir -p "$TARGET_APT/sources.list.d" "$TARGET_APT/lists/partial" \
    "$TARGET_APT/archives/partial"
  : > "$TARGET_APT/none.list"
  : > "$TARGET_APT/status"
  sed 's/^Types: deb-src$/Types: deb/' "$out" \
    > "$TARGET_APT/sources.list.d/deb.sources"
}

# Sets SOURCE_VERSIONS ("curl=V libisal=V") to what apt would fetch now, from
# our own lists; fails when apt-get update fails.
look_up_sources() {
  # shellcheck disable=SC2086
  apt-get $APT_OPTS -qq update >&2 || return 1
  # shellcheck disable=SC2086
  uris=$(apt-get $APT_OPTS --print-uris source $SOURCES 2>/dev/null)
  SOURCE_VERSIONS=""
  for p in $SOURCES; do
    v=$(echo "$uris" | sed -n "s/^'[^']*' ${p}_\(.*\)\.dsc .*/\1/p")
    if [ -z "$v" ]; then
      log "no source package $p in the lists"
      exit 1
    fi
    SOURCE_VERSIONS="$SOURCE_VERSIONS $p=$v"
  done
}

# The binary package of a library of TARGET_ARCHIVES.
package_of() {
  for a in $TARGET_ARCHIVES; do
    [ "${a%%:*}" != "$1" ] || echo "${a#*:}"
  done
}

# Whether library NAME is one of the list LIST (library:package pairs).
listed() {
  for entry in $2; do
    [ "${entry%%:*}" != "$1" ] || return 0
  done
  return 1
}

# arm64: sets ARCHIVE_VERSIONS ("c-ares=V ...") to the versions of Debian's
# arm64 packages to take, from the target's lists: of each, the version this
# machine has. Stops when Debian's archive no longer holds that version of a
# package the launcher links, or the machine has none; for the unit tests'
# alone, takes Debian's newest then, said on stderr.
look_up_archives() {
  # shellcheck disable=SC2046,SC2086
  policy=$(apt-cache $TARGET_APT_OPTS policy $(for a in $TARGET_ARCHIVES; do
    echo "${a#*:}"
  done))
  ARCHIVE_VERSIONS=""
  for a in $TARGET_ARCHIVES; do
    package=${a#*:}
    table=$(echo "$policy" | awk -v p="$package:" '
      $0 == p { on = 1; next }
      /^[^ ]/ { on = 0 }
      on')
    newest=$(echo "$table" | sed -n 's/^ *Candidate: //p')
    if [ -z "$newest" ] || [ "$newest" = "(none)" ]; then
      log "no $package for $ARCH in the lists"
      exit 1
    fi
    linked=yes
    ! listed "${a%%:*}" "$TARGET_TESTS" || linked=""
    v=$(installed_version "$package")
    if [ -z "$v" ] && [ -n "$linked" ]; then
      log "$package is not installed; run scripts/install-deps.sh demo"
      exit 1
    elif [ -z "$v" ]; then
      log "$package: this machine has none; taking the newest, $newest"
      v=$newest
    elif ! echo "$table" | awk -v v="$v" '
      $1 == v || ($1 == "***" && $2 == v) { found = 1 }
      END { exit !found }'; then
      if [ -z "$linked" ]; then
        log "$package: this machine's $v is no longer in Debian's archive;" \
          "taking the newest, $newest"
        v=$newest
      else
        log "$package: this machine has $v, which Debian's archive no longer" \
          "holds (its newest is $newest); both launchers must carry the same"
        # apt's own lists may not know the newer version yet, and then
        # install-deps.sh finds nothing to bring up to date.
        if apt-cache policy "$package" 2>/dev/null |
          grep -q -x -F "  Candidate: $v"; then
          log "run apt-get update, then scripts/install-deps.sh demo, which" \
            "brings this machine's packages up to date, and build again"
        else
          log "run scripts/install-deps.sh demo, which brings this" \
            "machine's packages up to date, and build again"
        fi
        exit 1
      fi
    fi
    ARCHIVE_VERSIONS="$ARCHIVE_VERSIONS ${a%%:*}=$v"
  done
}

# SOURCE_VERSIONS, and for arm64 ARCHIVE_VERSIONS, as apt would fetch them
# now; both targets' lists are updated side by side.
look_up() {
  if [ -z "$CROSS" ]; then
    look_up_sources
    return
  fi
  # shellcheck disable=SC2086
  apt-get $TARGET_APT_OPTS -qq update >&2 &
  updating=$!
  if ! look_up_sources; then
    wait "$updating" || true
    return 1
  fi
  wait "$updating" || return 1
  look_up_archives
}

# A fetch that ran just before (beside install-deps.sh) has updated the lists
# and looked the versions up: what it found stands for the build that
# follows, once, within ten minutes. For arm64, only while this machine
# still has the versions it found of what the launcher links:
# install-deps.sh may have brought them up to date meanwhile.
LOOKED_UP="$APT/looked-up"
[ -z "$CROSS" ] || LOOKED_UP="$TARGET_APT/looked-up"
take_fetched_look_up() {
  [ -n "$(find "$LOOKED_UP" -mmin -10 2>/dev/null)" ] || return 1
  SOURCE_VERSIONS=$(sed -n 1p "$LOOKED_UP")
  ARCHIVE_VERSIONS=$(sed -n 2p "$LOOKED_UP")
  rm -f "$LOOKED_UP"
  for pv in $ARCHIVE_VERSIONS; do
    name=${pv%%=*}
    listed "$name" "$TARGET_LINKED $TARGET_LIBC" || continue
    if [ "$(installed_version "$(package_of "$name")")" != "${pv#*=}" ]; then
      log "this machine's $(package_of "$name") changed since the fetch"
      return 1
    fi
  done
  log "using the versions the fetch just looked up"
}

# Downloads the source packages of SOURCE_VERSIONS into $DOWNLOADS; files
# already there are checked and kept.
download() {
  mkdir -p "$DOWNLOADS"
  # shellcheck disable=SC2086
  (cd "$DOWNLOADS" && apt-get $APT_OPTS -qq --download-only source \
    $SOURCE_VERSIONS >&2)
}

# Downloads Debian's packages of ARCHIVE_VERSIONS into $TARGET_DEBS; files
# already there are checked and kept.
download_archives() {
  mkdir -p "$TARGET_DEBS"
  # shellcheck disable=SC2046,SC2086
  (cd "$TARGET_DEBS" && apt-get $TARGET_APT_OPTS -qq download \
    $(for pv in $ARCHIVE_VERSIONS; do
      echo "$(package_of "${pv%%=*}")=${pv#*=}"
    done) >&2)
}

# The installed version of a Debian package, or nothing (the first line:
# the machine's architectures of one package have the same version).
installed_version() {
  dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$1" 2>/dev/null |
    sed -n '/^installed /{s///p;q}'
}

# --------------------------------------------------------------- building

# step NAME STEP COMMAND...: runs COMMAND in $SRC/NAME with its output in
# STEP.out there (the last lines shown if it fails), and notes its start and
# end for the summary.
step() {
  name=$1 what=$2
  shift 2
  t0=$(now)
  (cd "$SRC/$name" && "$@" > "$what.out" 2>&1) || {
    tail -n 40 "$SRC/$name/$what.out" >&2
    log "$name: $what failed"
    exit 1
  }
  echo "$name $what $t0 $(now)" >> "$SRC/times"
}

# Downloads the source packages, then unpacks them side by side (with
# Debian's patches applied) into $SRC/NAME.
fetch() {
  t0=$(now)
  download
  pids=""
  for pv in $SOURCE_VERSIONS; do
    name=${pv%%=*}
    dpkg-source --no-check -x "$DOWNLOADS/${name}_$(echo "${pv#*=}" |
      sed 's/^[0-9]*://').dsc" "$SRC/$name" > "$SRC/unpack-$name.out" 2>&1 &
    pids="$pids $!"
  done
  for pid in $pids; do
    wait "$pid" || { cat "$SRC"/unpack-*.out >&2; exit 1; }
  done
  openssl_flavour "$SRC/curl"
  echo "sources fetch $t0 $(now)" >> "$SRC/times"
}

# Debian's curl source ends its patch series with the two patches that make
# its GnuTLS and NSS flavours (library names, TLS back-end); its OpenSSL
# flavour is built with them taken off again, and so is ours.
openssl_flavour() {
  series="$1/debian/patches/series"
  last_two=$(grep -v -e '^#' -e '^[[:space:]]*$' "$series" | tail -n 2 |
    tr '\n' ' ')
  case "$last_two" in
    *gnutls*" "*nss*" ") ;;
    *)
      log "curl's patch series no longer ends with its flavour patches" \
        "($last_two); look at debian/rules before building"
      exit 1
      ;;
  esac
  for patch in $(echo "$last_two" | awk '{print $2, $1}'); do
    (cd "$1" && patch -R -s -p1 < "debian/patches/$patch") >&2
  done
}

# Copies Debian's static archives of c-ares and nghttp2, their headers and
# their copyright files into DIR.
copy_archives() {
  t0=$(now)
  mkdir -p "$1/lib" "$1/include" "$1/licences"
  for a in $ARCHIVES; do
    package=${a#*:}
    dpkg-query -L "$package" | while read -r path; do
      [ -f "$path" ] || continue
      case "$path" in
        /usr/include/*)
          dest="$1/include/${path#/usr/include/}"
          mkdir -p "${dest%/*}"
          cp "$path" "$dest"
          ;;
        *.a) cp "$path" "$1/lib/" ;;
      esac
    done
    cp "/usr/share/doc/$package/copyright" "$1/licences/${a%%:*}.txt"
  done
  [ -z "${SRC:-}" ] || echo "archives copy $t0 $(now)" >> "$SRC/times"
}

# arm64: downloads Debian's packages of ARCHIVE_VERSIONS. Unpacks the C
# library's into DIR/sysroot, as Debian installs them; their links that
# name an absolute path are made relative, so that they stay inside the
# sysroot. Unpacks the others in $SRC/debs and copies into DIR their static
# archives and headers (the architecture's own headers among the others, as
# the compiler expects them where no multiarch folder is searched), the
# CMake package files of the header-only JSON library, and the copyright
# files of c-ares and nghttp2.
take_archives() {
  t0=$(now)
  download_archives
  unpacked="$SRC/debs"
  mkdir -p "$unpacked" "$1/sysroot"
  for pv in $ARCHIVE_VERSIONS; do
    name=${pv%%=*}
    into=$unpacked
    ! listed "$name" "$TARGET_LIBC" || into="$1/sysroot"
    # apt names the file with the epoch's colon quoted.
    dpkg-deb -x "$TARGET_DEBS/$(package_of "$name")_$(echo "${pv#*=}" |
      sed 's/:/%3a/')_"*.deb "$into"
  done
  (cd "$1/sysroot" && find . -type l -lname '/*' -printf '%h %l %p\n') |
    while read -r dir target link; do
      up=$(echo "${dir#.}" | sed 's|/[^/]*|/..|g; s|^/||')
      ln -sfn "${up:-.}$target" "$1/sysroot/$link"
    done
  mkdir -p "$1/lib" "$1/include" "$1/licences" "$1/share"
  cp -R "$unpacked/usr/include/." "$1/include/"
  cp -R "$1/include/$CROSS/." "$1/include/"
  rm -r "${1:?}/include/$CROSS"
  cp "$unpacked/usr/lib/$CROSS/"*.a "$1/lib/"
  cp -R "$unpacked/usr/share/cmake" "$1/share/"
  for name in c-ares nghttp2; do
    cp "$unpacked/usr/share/doc/$(package_of "$name")/copyright" \
      "$1/licences/$name.txt"
  done
  echo "archives fetch $t0 $(now)" >> "$SRC/times"
}

# The archives curl is built against, into DIR.
archives() {
  if [ -n "$CROSS" ]; then
    take_archives "$1"
  else
    copy_archives "$1"
  fi
}

# Configures curl in $SRC/curl/BUILD against the archives in PREFIX, with
# the arguments that follow. CMake compiles the sources by their full path,
# which __FILE__ would carry into the launcher: it names them from lib/, as
# curl's own makefiles do.
curl_configure() {
  build=$1 prefix=$2
  shift 2
  if [ -n "$CROSS" ]; then
    # The target's libraries and headers from PREFIX alone, its C library
    # from PREFIX/sysroot.
    set -- "$@" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
      -DCMAKE_FIND_ROOT_PATH="$prefix" \
      -DMORVENA_ARM64_SYSROOT="$prefix/sysroot"
  fi
  # shellcheck disable=SC2086
  cmake "$@" -S . -B "$build" $CMAKE_ALL \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="$CFLAGS_ALL -fmacro-prefix-map=$SRC/curl/lib/=" \
    -DCARES_INCLUDE_DIR="$prefix/include" \
    -DCARES_LIBRARY="$prefix/lib/libcares.a" \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
    -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    $CURL_OPTS
}

build_curl() {
  # shellcheck disable=SC2086
  step curl configure curl_configure _build "$PREFIX" -C "$CURL_ANSWERS" \
    $CURL_TARGET_ANSWERS
  step curl build cmake --build _build -j "$JOBS"
  step curl install cmake --install _build
}

# ISA-L's library and the header that names the others; installed as its
# configure script's build installs them.
build_isal() {
  set --
  if [ -n "$CROSS" ]; then
    set -- "CC=$CROSS-gcc --sysroot=$PREFIX/sysroot $TARGET_C_HEADERS"
  fi
  # shellcheck disable=SC2086
  step libisal build make -f Makefile.unx -j "$JOBS" $ISAL_OPTS "$@" \
    "CFLAGS_$ISAL_PLATFORM=$ISAL_CFLAGS" lib isa-l.h
  # shellcheck disable=SC2016
  step libisal install sh -c '
    mkdir -p "$0/lib" "$0/include/isa-l"
    cp bin/isa-l.a "$0/lib/libisal.a"
    cp isa-l.h "$0/include/"
    cp include/types.h $(sed -n "s|^#include <isa-l/\(.*\)>|include/\1|p" \
      isa-l.h) "$0/include/isa-l/"' "$PREFIX"
}

# Each step's time per library, and the chain of steps the build waited on:
# each library's steps follow one another; the first ones follow the
# fetch, which follows apt's look-up, as does the copy of the archives;
# curl's configure also waits for that copy.
summary() {
  awk -v total_ms="$(now)" '
    function s(ms) { return sprintf("%.1f", ms / 1000) }
    function took(k) { return s(end[k] - start[k]) " s" }
    BEGIN {
      after["sources fetch"] = "apt update"
      after["archives copy"] = "apt update"
      after["archives fetch"] = "apt update"
      after["curl configure"] = "sources fetch,archives copy,archives fetch"
      after["curl build"] = "curl configure"
      after["curl install"] = "curl build"
      after["libisal build"] = "sources fetch"
      after["libisal install"] = "libisal build"
    }
    {
      start[$1 " " $2] = $3; end[$1 " " $2] = $4
      if (!($1 in seen)) { seen[$1] = 1; names[++n] = $1 }
      line[$1] = line[$1] ", " $2 " " took($1 " " $2)
      done_at[$1] = $4
    }
    END {
      for (i = 1; i <= n; i++)
        print "third_party: " names[i] ": " substr(line[names[i]], 3) \
          " (done at " s(done_at[names[i]]) " s)"
      last = ""
      for (k in end) if (last == "" || end[k] > end[last]) last = k
      path = ""
      for (k = last; k != ""; k = prev) {
        path = k " " took(k) (path == "" ? "" : ", " path)
        prev = ""
        for (j = split(after[k], d, ","); j; j--)
          if ((d[j] in end) && (prev == "" || end[d[j]] > end[prev]))
            prev = d[j]
      }
      print "third_party: critical path: " path "; total " s(total_ms) " s"
    }' "$SRC/times" >&2
}

# The licence texts of what was built, for the notices file (the archives
# brought theirs).
keep_licences() {
  cp "$SRC/curl/COPYING" "$PREFIX/licences/curl.txt"
  cp "$SRC/libisal/LICENSE" "$PREFIX/licences/isa-l.txt"
}

# --check-answers: curl configured with its real checks and with the
# answers, in a folder of its own; prints the real checks' answers.
check_answers() {
  SRC="$BUILDS/check"
  rm -rf "$SRC"
  mkdir -p "$SRC"
  fetch
  archives "$SRC/prefix"
  cd "$SRC/curl"
  given=""
  if [ -n "$CROSS" ]; then
    # Cross-compiling, curl skips the one check that runs what it builds
    # (whether poll() with no descriptors waits, as it does on Linux): given
    # as the answers give it, so that everything else is compared.
    given=$(sed -n \
      's/^set(\(HAVE_POLL_FINE[A-Z_]*\) "\(.*\)" CACHE INTERNAL "")$/-D\1:INTERNAL=\2/p' \
      "$CURL_ANSWERS")
  fi
  # The answers as the build gives them: the target's own last.
  expected="$SRC/expected.cmake"
  cp "$CURL_ANSWERS" "$expected"
  for a in $CURL_TARGET_ANSWERS; do
    a=${a#-D}
    sed -i "s|^set(${a%%:*} \"[^\"]*\"|set(${a%%:*} \"${a#*=}\"|" "$expected"
  done
  # shellcheck disable=SC2086
  curl_configure _checked "$SRC/prefix" $given > "$SRC/checked.out" 2>&1 || {
    tail -n 40 "$SRC/checked.out" >&2
    exit 1
  }
  # shellcheck disable=SC2086
  curl_configure _answered "$SRC/prefix" -C "$CURL_ANSWERS" \
    $CURL_TARGET_ANSWERS > "$SRC/answered.out" 2>&1 || {
    tail -n 40 "$SRC/answered.out" >&2
    exit 1
  }
  # What the checks wrote to the cache: HAVE_*, SIZEOF_* and the few
  # results named otherwise.
  {
    echo "# What curl's CMake checks find on Debian 12 x86-64, given up front"
    echo "# to spare their processes (a CMake initial cache). Written by"
    echo "# scripts/third_party.sh --check-answers, which runs the real checks."
    grep -E '^(HAVE_[A-Za-z0-9_]+|SIZEOF_[A-Za-z0-9_]+|STDC_HEADERS|TIME_WITH_SYS_TIME|USE_UNIX_SOCKETS):INTERNAL=' \
      _checked/CMakeCache.txt | sort |
      sed 's/^\([^:]*\):INTERNAL=\(.*\)$/set(\1 "\2" CACHE INTERNAL "")/'
  } > "$SRC/answers.cmake"
  cat "$SRC/answers.cmake"
  # The whole cache, less comments and the folder's own name.
  for b in _checked _answered; do
    grep -v -e '^#' -e '^//' -e '^$' "$b/CMakeCache.txt" |
      sed "s#/$b\\b#/BUILD#g" | sort > "$SRC/$b.cache"
  done
  # Each check says what it looks for, then again with its result.
  still=$(grep -E '^-- (Looking for|Performing|Check) ' "$SRC/answered.out" |
    grep -c -v ' - ' || true)
  failed=""
  if ! cmp -s "$SRC/answers.cmake" "$expected"; then
    diff "$expected" "$SRC/answers.cmake" >&2 || true
    log "the answers in $CURL_ANSWERS${CURL_TARGET_ANSWERS:+ (with}" \
      "$CURL_TARGET_ANSWERS${CURL_TARGET_ANSWERS:+)} are not what the" \
      "checks find (above)"
    failed=yes
  fi
  if ! cmp -s _checked/lib/curl_config.h _answered/lib/curl_config.h; then
    diff _checked/lib/curl_config.h _answered/lib/curl_config.h >&2 || true
    log "curl_config.h differs with the answers (above)"
    failed=yes
  fi
  if ! cmp -s "$SRC/_checked.cache" "$SRC/_answered.cache"; then
    diff "$SRC/_checked.cache" "$SRC/_answered.cache" >&2 || true
    log "the CMake cache differs with the answers (above)"
    failed=yes
  fi
  log "answers: $(grep -c '^set(' "$SRC/answers.cmake");" \
    "checks that still ran with them: $still"
  cd "$ROOT"
  rm -rf "$SRC"
  if [ -n "$failed" ]; then
    exit 1
  fi
  log "the answers equal the checks: same CMake cache, same curl_config.h"
}

# --------------------------------------------------------------- main

mkdir -p "$CACHE" "$BUILDS"
# One run at a time per cache: a second one (another clone's test run, say)
# waits, then finds the build done.
exec 9> "$CACHE/.lock"
flock 9

if [ "$MODE" = fetch ]; then
  # Nothing to fetch when a build of these sources is done already. Best
  # effort: should it fail, the build fetches again and says why. (set -e
  # does not hold on the left of ||: each step says when to stop.)
  (
    derive_sources || exit 1
    ARCHIVE_VERSIONS=""
    look_up || exit 1
    echo "$SOURCE_VERSIONS" > "$LOOKED_UP"
    [ -z "$CROSS" ] || echo "$ARCHIVE_VERSIONS" >> "$LOOKED_UP"
    for v in "$BUILDS"/*/versions; do
      if [ ! -f "${v%/versions}/.complete" ]; then
        continue
      fi
      built=" $(cat "$v") " all=yes
      for pv in $SOURCE_VERSIONS $ARCHIVE_VERSIONS; do
        case "$built" in *" $pv "*) ;; *) all="" ;; esac
      done
      [ -z "$all" ] || exit 0
    done
    download || exit 1
    if [ -n "$CROSS" ]; then
      download_archives || exit 1
    fi
    log "fetched:$SOURCE_VERSIONS$ARCHIVE_VERSIONS"
  ) || log "fetching failed; a build will fetch again"
  exit 0
fi
derive_sources
if [ "$MODE" = check ]; then
  look_up
  check_answers
  exit 0
fi

archive_versions=""
if [ -z "$CROSS" ]; then
  for a in $ARCHIVES; do
    v=$(installed_version "${a#*:}")
    if [ -z "$v" ]; then
      log "${a#*:} is not installed; run scripts/install-deps.sh demo"
      exit 1
    fi
    archive_versions="$archive_versions ${a%%:*}=$v"
  done
  # The options and the tools they are applied with make the key's other
  # half.
  options_hash=$(
    {
      printf '%s\n' "$CFLAGS_ALL" "$CMAKE_ALL" "$CURL_OPTS" "$ISAL_OPTS" \
        "$ISAL_CFLAGS"
      cat "$CURL_ANSWERS"
      gcc --version | head -n 1
      cmake --version | head -n 1
      nasm -v
      dpkg-query -W -f='${Version}\n' libssl-dev zlib1g-dev
    } | sha256sum | cut -c1-12)
  # Named in the order curl links them.
  key_names="curl nghttp2 c-ares libisal"
  digest_names=""
else
  if ! command -v "$CROSS-gcc" > /dev/null; then
    log "$CROSS-gcc not found; run scripts/install-deps.sh demo arm64"
    exit 1
  fi
  # The key starts with the target and the cross compiler's package version;
  # the other tools and the toolchain file go into the options' hash.
  compiler=$(dpkg-query -S "$(readlink -f "$(command -v "$CROSS-gcc")")" |
    cut -d: -f1)
  archive_versions="gcc=$(installed_version "$compiler")"
  options_hash=$(
    {
      printf '%s\n' "$CFLAGS_ALL" "$CMAKE_ALL" "$CURL_OPTS" "$ISAL_OPTS" \
        "$ISAL_CFLAGS" "$TARGET_C_HEADERS" "$CURL_TARGET_ANSWERS"
      cat "$CURL_ANSWERS" "$TOOLCHAIN"
      "$CROSS-gcc" --version | head -n 1
      cmake --version | head -n 1
      dpkg-query -W -f='${Package} ${Version}\n' "binutils-$CROSS"
    } | sha256sum | cut -c1-12)
  key_names="gcc curl nghttp2 c-ares libisal openssl zlib glibc linux"
  # A file name holds 255 characters, too few to name every version: those
  # that the key can do without naming, the C library's run-time package
  # (glibc's version) and the unit tests' libraries, which the launcher does
  # not carry, go into it as a digest.
  digest_names="libc6 gtest gmock nlohmann-json"
fi

# " NAME=VERSION" for each library named, from the look-up, in that order.
pick() {
  for p in "$@"; do
    for pv in $SOURCE_VERSIONS $archive_versions $ARCHIVE_VERSIONS; do
      [ "${pv%%=*}" != "$p" ] || printf ' %s' "$pv"
    done
  done
}

apt_t0=$(now)
ARCHIVE_VERSIONS=""
if take_fetched_look_up || look_up; then
  # shellcheck disable=SC2086
  named=$(pick $key_names)
  # shellcheck disable=SC2086
  more=$(pick $digest_names)
  versions="$named$more"
  [ -z "$more" ] || named="$named more-$(echo "$more" | sha256sum |
    cut -c1-8)"
  key=$(echo "$named-$options_hash" |
    sed 's/^ //; s/=/-/g; s/ /-/g' | tr '~+:' '_._')
  [ -z "$CROSS" ] || key="$ARCH-$key"
else
  # No network: the newest complete build with these options, if any.
  key=$(ls -t "$BUILDS" | grep -e "-$options_hash\$" | while read -r k; do
    [ -f "$BUILDS/$k/.complete" ] && echo "$k" && break
  done || true)
  if [ -z "$key" ]; then
    log "apt-get update failed and no earlier build can stand in"
    exit 1
  fi
  log "apt-get update failed; using the earlier build $key"
  versions=$(cat "$BUILDS/$key/versions")
fi
apt_t1=$(now)

PREFIX="$BUILDS/$key"
log "libraries:$versions"
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
else
  rm -rf "$PREFIX"
  SRC="$BUILDS/src"
  rm -rf "$SRC"
  mkdir -p "$SRC" "$PREFIX"
  echo "apt update $apt_t0 $apt_t1" > "$SRC/times"
  # The archives are copied (arm64: fetched) while the sources download;
  # curl's configure needs both. ISA-L needs its source alone: it builds
  # beside curl, both with all the compile jobs.
  archives "$PREFIX" &
  copying=$!
  fetch
  wait "$copying"
  build_curl &
  curl=$!
  build_isal &
  isal=$!
  failed=""
  wait "$curl" || failed=yes
  wait "$isal" || failed=yes
  [ -z "$failed" ] || exit 1
  keep_licences
  echo "$versions" > "$PREFIX/versions"
  echo "$CURL_OPTS" > "$PREFIX/curl-options"
  # The CMake build checks that it links a prefix of its own target.
  [ -z "$CROSS" ] || echo "$ARCH" > "$PREFIX/arch"
  summary
  log "$(($(processes) - STARTED_PROCESSES)) processes started on this" \
    "machine meanwhile, by anyone (/proc/stat)"
  rm -rf "$SRC" "$DOWNLOADS"
  [ -z "$CROSS" ] || rm -rf "$TARGET_DEBS"
  touch "$PREFIX/.complete"
  log "built: $PREFIX"
fi
ln -sfn "$key" "$BUILDS/current"
# Keeps this build and the one before it, of this target; older ones go.
ls -t "$BUILDS" | grep -e '-[0-9a-f]\{12\}$' | grep -v -x -F "$key" |
  tail -n +2 | while read -r old; do
    rm -rf "${BUILDS:?}/$old"
  done
echo "$PREFIX"
