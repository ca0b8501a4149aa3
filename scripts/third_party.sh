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
# A build starts few processes (about 1,400, where the configure scripts and
# libtool started 30,000): on some machines each start costs 5 ms, and a
# configure script starts its processes one after another. curl's CMake
# checks are answered up front from cmake/curl_checks.cmake, what they find
# on Debian 12 x86-64; --check-answers runs the real checks and compares.
#
# The source list is our own, derived from the machine's apt sources (same
# addresses and suites, Types: deb-src), with apt state kept in the cache, so
# the machine's apt configuration is left as it was. A build is cached under
# ${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party/KEY, KEY naming
# the versions of the four libraries and a hash of the build options: a
# second run, or a fresh clone on the same machine, reuses it; a security
# update of a source package or of Debian's archives builds anew. Without
# network apt keeps the lists it had, and so the build made from them; should
# apt-get update fail outright, the newest complete build made with the same
# options stands in.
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
#
# Environment: MORVENA_THIRD_PARTY_CACHE (the cache folder),
# MORVENA_THIRD_PARTY_JOBS (parallel compile jobs; default: all cores).
# Runs as root (apt-get update). Output: the prefix, alone on stdout; the rest
# goes to stderr, ending with the time of each step, the critical path and
# the number of processes started meanwhile.
set -eu

MODE=build
case "${1:-}" in
  "") ;;
  --fetch) MODE=fetch ;;
  --check-answers) MODE=check ;;
  *)
    echo "usage: scripts/third_party.sh [--fetch | --check-answers]" >&2
    exit 2
    ;;
esac

ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE="${MORVENA_THIRD_PARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party}"
JOBS="${MORVENA_THIRD_PARTY_JOBS:-$(nproc)}"
# Built here from their source packages.
SOURCES="curl libisal"
# Debian's static archives, by library name and binary package.
ARCHIVES="c-ares:libc-ares-dev nghttp2:libnghttp2-dev"

# Build options; the cache key hashes these, so changing one rebuilds.
CFLAGS_ALL="-O2 -g0 -fstack-protector-strong -D_FORTIFY_SOURCE=2"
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
# ISA-L's Makefile.unx, told what it would otherwise ask uname, with its
# library's -D NDEBUG taken off (DEFINES): the asserts stay, as they did
# with its configure script. No strip: the objects stay as compiled. No
# programs are built, so no check for threads. Our flags go in CFLAGS_, the
# makefile's place for a platform's flags (the empty platform: Linux).
ISAL_OPTS="host_cpu=x86_64 arch= DEFINES= STRIP_gcc= have_threads=no"
ISAL_CFLAGS="-Wall $CFLAGS_ALL"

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

# A fetch that ran just before (beside install-deps.sh) has updated the lists
# and looked the versions up: what it found stands for the build that
# follows, once, within ten minutes.
LOOKED_UP="$APT/looked-up"
take_fetched_look_up() {
  [ -n "$(find "$LOOKED_UP" -mmin -10 2>/dev/null)" ] || return 1
  SOURCE_VERSIONS=$(cat "$LOOKED_UP")
  rm -f "$LOOKED_UP"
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

# The installed version of a Debian package, or nothing.
installed_version() {
  dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$1" 2>/dev/null |
    sed -n 's/^installed //p'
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

# Configures curl in $SRC/curl/BUILD against the archives in PREFIX, with
# the arguments that follow. CMake compiles the sources by their full path,
# which __FILE__ would carry into the launcher: it names them from lib/, as
# curl's own makefiles do.
curl_configure() {
  build=$1 prefix=$2
  shift 2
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
  step curl configure curl_configure _build "$PREFIX" -C "$CURL_ANSWERS"
  step curl build cmake --build _build -j "$JOBS"
  step curl install cmake --install _build
}

# ISA-L's library and the header that names the others; installed as its
# configure script's build installs them.
build_isal() {
  # shellcheck disable=SC2086
  step libisal build make -f Makefile.unx -j "$JOBS" $ISAL_OPTS \
    CFLAGS_="$ISAL_CFLAGS" lib isa-l.h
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
      after["curl configure"] = "sources fetch,archives copy"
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
  SRC="$CACHE/check"
  rm -rf "$SRC"
  mkdir -p "$SRC"
  fetch
  copy_archives "$SRC/prefix"
  cd "$SRC/curl"
  curl_configure _checked "$SRC/prefix" > "$SRC/checked.out" 2>&1 || {
    tail -n 40 "$SRC/checked.out" >&2
    exit 1
  }
  curl_configure _answered "$SRC/prefix" -C "$CURL_ANSWERS" \
    > "$SRC/answered.out" 2>&1 || {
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
  if ! cmp -s "$SRC/answers.cmake" "$CURL_ANSWERS"; then
    diff "$CURL_ANSWERS" "$SRC/answers.cmake" >&2 || true
    log "the answers in $CURL_ANSWERS are not what the checks find (above)"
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

mkdir -p "$CACHE"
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
    look_up_sources || exit 1
    echo "$SOURCE_VERSIONS" > "$LOOKED_UP"
    for v in "$CACHE"/*/versions; do
      if [ ! -f "${v%/versions}/.complete" ]; then
        continue
      fi
      built=" $(cat "$v") " all=yes
      for pv in $SOURCE_VERSIONS; do
        case "$built" in *" $pv "*) ;; *) all="" ;; esac
      done
      [ -z "$all" ] || exit 0
    done
    download || exit 1
    log "fetched:$SOURCE_VERSIONS"
  ) || log "fetching failed; a build will fetch again"
  exit 0
fi
derive_sources
if [ "$MODE" = check ]; then
  look_up_sources
  check_answers
  exit 0
fi

archive_versions=""
for a in $ARCHIVES; do
  v=$(installed_version "${a#*:}")
  if [ -z "$v" ]; then
    log "${a#*:} is not installed; run scripts/install-deps.sh demo"
    exit 1
  fi
  archive_versions="$archive_versions ${a%%:*}=$v"
done
# The options and the tools they are applied with make the key's other half.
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

apt_t0=$(now)
if take_fetched_look_up || look_up_sources; then
  # Named in the order curl links them.
  versions=""
  for p in curl nghttp2 c-ares libisal; do
    for pv in $SOURCE_VERSIONS $archive_versions; do
      [ "${pv%%=*}" != "$p" ] || versions="$versions $pv"
    done
  done
  key=$(echo "$versions-$options_hash" |
    sed 's/^ //; s/=/-/g; s/ /-/g' | tr '~+:' '_._')
else
  # No network: the newest complete build with these options, if any.
  key=$(ls -t "$CACHE" | grep -e "-$options_hash\$" | while read -r k; do
    [ -f "$CACHE/$k/.complete" ] && echo "$k" && break
  done || true)
  if [ -z "$key" ]; then
    log "apt-get update failed and no earlier build can stand in"
    exit 1
  fi
  log "apt-get update failed; using the earlier build $key"
  versions=$(cat "$CACHE/$key/versions")
fi
apt_t1=$(now)

PREFIX="$CACHE/$key"
log "libraries:$versions"
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
else
  rm -rf "$PREFIX"
  SRC="$CACHE/src"
  rm -rf "$SRC"
  mkdir -p "$SRC" "$PREFIX"
  echo "apt update $apt_t0 $apt_t1" > "$SRC/times"
  # The archives are copied while the sources download; curl's configure
  # needs both. ISA-L needs its source alone: it builds beside curl, both
  # with all the compile jobs.
  copy_archives "$PREFIX" &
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
  summary
  log "$(($(processes) - STARTED_PROCESSES)) processes started on this" \
    "machine meanwhile, by anyone (/proc/stat)"
  rm -rf "$SRC" "$DOWNLOADS"
  touch "$PREFIX/.complete"
  log "built: $PREFIX"
fi
ln -sfn "$key" "$CACHE/current"
# Keeps this build and the one before it; older ones go.
ls -t "$CACHE" | grep -e '-[0-9a-f]\{12\}$' | grep -v -x -F "$key" |
  tail -n +2 | while read -r old; do
    rm -rf "${CACHE:?}/$old"
  done
echo "$PREFIX"
