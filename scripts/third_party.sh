#!/bin/sh
# Builds the static libraries that the release launcher links, from Debian's
# own source packages, and prints the folder they are installed in (include/,
# lib/). This is the one place that fetches and builds third-party code: the
# packages, their versions and every build option are below.
#
#   curl, nghttp2, c-ares, libisal (ISA-L): built here as static archives
#     from the source packages of this machine's release; apt picks the
#     newest, security updates included, and checks each against its signed
#     .dsc.
#   OpenSSL, zlib: Debian's own static archives (libssl-dev, zlib1g-dev),
#     not built here.
#
# The source list is our own, derived from the machine's apt sources (same
# addresses and suites, Types: deb-src), with apt state kept in the cache, so
# the machine's apt configuration is left as it was. A build is cached under
# ${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party/KEY, KEY naming
# the source versions and a hash of the build options: a second run, or a
# fresh clone on the same machine, reuses it; a security update of a source
# package builds anew. Without network apt keeps the lists it had, and so
# the build made from them; should apt-get update fail outright, the newest
# complete build made with the same options stands in.
#
# Environment: MORVENA_THIRD_PARTY_CACHE (the cache folder),
# MORVENA_THIRD_PARTY_JOBS (parallel compile jobs; default: all cores).
# Runs as root (apt-get update). Output: the prefix, alone on stdout; the rest
# goes to stderr, ending with the time of each step and the critical path.
set -eu

CACHE="${MORVENA_THIRD_PARTY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvena-launcher/third-party}"
JOBS="${MORVENA_THIRD_PARTY_JOBS:-$(nproc)}"
PACKAGES="curl nghttp2 c-ares libisal"

# Build options; the cache key hashes these, so changing one rebuilds.
CFLAGS_ALL="-O2 -g0 -fstack-protector-strong -D_FORTIFY_SOURCE=2"
# c-ares and nghttp2 are built with their own CMake builds, which Debian's
# patches keep in step: about ten seconds each, where c-ares' configure
# script alone took a minute (after the autoreconf its patched configure.ac
# calls for), on the way to curl's. Build type None: our flags alone, as
# with the configure scripts.
CMAKE_ALL="-G Ninja -DCMAKE_BUILD_TYPE=None"
# Position-independent, as c-ares' configure builds its static library too.
CARES_OPTS="-DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_STATIC_PIC=ON
  -DCARES_BUILD_TESTS=OFF -DCARES_BUILD_CONTAINER_TESTS=OFF
  -DCARES_BUILD_TOOLS=OFF"
# The library alone; each optional package its programs could use is named
# off, as --without-* did.
NGHTTP2_OPTS="-DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
  -DENABLE_LIB_ONLY=ON -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF
  -DENABLE_EXAMPLES=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_DOC=OFF
  -DENABLE_HTTP3=OFF -DENABLE_DEBUG=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
  -DWITH_LIBBPF=OFF -DWITH_MRUBY=OFF -DWITH_NEVERBLEED=OFF
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libcares=ON -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libngtcp2=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libngtcp2_crypto_openssl=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libbpf=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Systemd=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Jansson=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libevent=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_LibXml2=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"
# ISA-L and curl keep their configure scripts: ISA-L's Makefile.unx builds
# its library with NDEBUG (the asserts gone), and curl's CMake build of
# 7.88.1 has no TLS-SRP.
ISAL_OPTS="--disable-shared --enable-static"
# HTTP and HTTPS over OpenSSL, HTTP/2 through nghttp2, names resolved by
# c-ares; everything configure would otherwise pick up from whatever -dev
# packages the machine has is named off. No zlib: the launcher decodes gzip
# itself. The CA defaults are the Debian paths; the launcher finds the
# bundle of other distributions itself.
CURL_OPTS="--disable-shared --enable-static
  --enable-http --with-openssl --disable-openssl-auto-load-config
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
  --with-ca-path=/etc/ssl/certs --without-ca-fallback
  --disable-ftp --disable-file --disable-ldap --disable-ldaps
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp
  --disable-pop3 --disable-imap --disable-smtp --disable-gopher
  --disable-mqtt --disable-smb --disable-ntlm --disable-ntlm-wb
  --disable-netrc --disable-manual
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-libidn2 --without-libpsl --without-gssapi --without-libgsasl
  --without-brotli --without-zstd --without-zlib
  --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche
  --without-msh3 --without-gnutls --without-mbedtls --without-wolfssl
  --without-bearssl --without-rustls --without-nss --without-amissl
  --without-secure-transport --without-schannel
  --disable-threaded-resolver"

log() { echo "third_party: $*" >&2; }

# --------------------------------------------------------------- apt sources

APT="$CACHE/apt"
APT_OPTS="-o Dir::Etc::SourceList=$APT/none.list
  -o Dir::Etc::SourceParts=$APT/sources.list.d
  -o Dir::State::Lists=$APT/lists
  -o Dir::Cache::Archives=$APT/archives
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  -o APT::Sandbox::User=root"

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

# The version apt would fetch for a source package, from our own lists.
source_version() {
  # shellcheck disable=SC2086
  apt-get $APT_OPTS --print-uris source "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\(.*\)\.dsc .*/\1/p" | head -n 1
}

# --------------------------------------------------------------- building

# Milliseconds since the build started.
now() { echo $(($(date +%s%3N) - STARTED_MS)); }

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

# Downloads the four source packages in one apt-get call, then unpacks them
# side by side (with Debian's patches applied) into $SRC/NAME.
fetch() {
  t0=$(now)
  mkdir -p "$SRC/dl"
  (
    cd "$SRC/dl"
    # shellcheck disable=SC2086
    apt-get $APT_OPTS -qq --download-only source $versions >&2
    pids=""
    for pv in $versions; do
      name=${pv%%=*}
      dpkg-source --no-check -x "./${name}_$(echo "${pv#*=}" |
        sed 's/^[0-9]*://').dsc" "$SRC/$name" > "$SRC/unpack-$name.out" 2>&1 &
      pids="$pids $!"
    done
    for pid in $pids; do
      wait "$pid" || { cat "$SRC"/unpack-*.out >&2; exit 1; }
    done
  )
  openssl_flavour "$SRC/curl"
  rm -rf "$SRC/dl"
  echo "all fetch $t0 $(now)" >> "$SRC/times"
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

# Regenerates the build system, as Debian's own build does: Debian's patches
# touch curl's configure.ac, Makefile.am and ltmain.sh, and ISA-L's source
# has no configure.
prepare() {
  step "$1" prepare autoreconf -fi
}

# configure NAME with the options that follow, make, install into $PREFIX.
autotools_build() {
  name=$1
  shift
  step "$name" configure ./configure --prefix="$PREFIX" --libdir="$PREFIX/lib" \
    PKG_CONFIG_PATH="$PREFIX/lib/pkgconfig" \
    CFLAGS="$CFLAGS_ALL" CPPFLAGS="-I$PREFIX/include" \
    LDFLAGS="-L$PREFIX/lib" "$@"
  step "$name" build make -j"$MAKE_JOBS" V=0
  step "$name" install make install
}

# The same with the library's own CMake build; LIBDIR is the folder of the
# library's sources. CMake compiles them by their full path, which the
# asserts would carry into the launcher: they name the file alone, as they
# do built by the configure scripts.
cmake_build() {
  name=$1 libdir=$2
  shift 2
  # shellcheck disable=SC2086
  step "$name" configure cmake -S . -B _build $CMAKE_ALL \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="$CFLAGS_ALL -fmacro-prefix-map=$SRC/$name/$libdir/=" \
    "$@"
  step "$name" build cmake --build _build -j "$MAKE_JOBS"
  step "$name" install cmake --install _build
}

# Each step's time per library, and the chain of steps the build waited on:
# each library's steps follow one another and the fetch; curl's configure
# also follows the installs of c-ares and nghttp2.
summary() {
  awk -v total_ms="$(now)" '
    function s(ms) { return sprintf("%.1f", ms / 1000) }
    function took(k) { return s(end[k] - start[k]) " s" }
    {
      start[$1 " " $2] = $3; end[$1 " " $2] = $4
      if ($1 != "all" && !($1 in seen)) { seen[$1] = 1; libs[++n] = $1 }
    }
    END {
      nsteps = split("prepare configure build install", steps, " ")
      print "third_party: fetch " took("all fetch")
      for (i = 1; i <= n; i++) {
        line = ""
        for (j = 1; j <= nsteps; j++)
          if ((k = libs[i] " " steps[j]) in end)
            line = line ", " steps[j] " " took(k)
        print "third_party: " libs[i] ": " substr(line, 3) \
          " (done at " s(end[libs[i] " install"]) " s)"
      }
      last = ""
      for (k in end) if (last == "" || end[k] > end[last]) last = k
      path = ""
      for (k = last; k != ""; k = prev) {
        path = k " " took(k) (path == "" ? "" : ", " path)
        if (k == "all fetch") break
        split(k, p, " ")
        prev = "all fetch"
        for (j = 1; j <= nsteps && steps[j] != p[2]; j++) ;
        for (j--; j >= 1; j--)
          if ((p[1] " " steps[j]) in end) { prev = p[1] " " steps[j]; break }
        if (k == "curl configure")
          for (j = split("c-ares install,nghttp2 install", d, ","); j; j--)
            if ((d[j] in end) && end[d[j]] > end[prev]) prev = d[j]
      }
      sub(/^all /, "", path)
      print "third_party: critical path: " path "; total " s(total_ms) " s"
    }' "$SRC/times" >&2
}

# The licence texts of what was built, for the notices file.
keep_licences() {
  mkdir -p "$PREFIX/licences"
  cp "$SRC/curl/COPYING" "$PREFIX/licences/curl.txt"
  cp "$SRC/nghttp2/COPYING" "$PREFIX/licences/nghttp2.txt"
  cp "$SRC/c-ares/LICENSE.md" "$PREFIX/licences/c-ares.txt"
  cp "$SRC/libisal/LICENSE" "$PREFIX/licences/isa-l.txt"
}

# --------------------------------------------------------------- main

mkdir -p "$CACHE"
# One run at a time per cache: a second one (another clone's test run, say)
# waits, then finds the build done.
exec 9> "$CACHE/.lock"
flock 9
derive_sources
# The options and the tools they are applied with make the key's other half.
options_hash=$(
  {
    printf '%s\n' "$CFLAGS_ALL" "$CMAKE_ALL" "$CARES_OPTS" "$NGHTTP2_OPTS" \
      "$ISAL_OPTS" "$CURL_OPTS"
    gcc --version | head -n 1
    cmake --version | head -n 1
    dpkg-query -W -f='${Version}\n' libssl-dev zlib1g-dev
  } | sha256sum | cut -c1-12)

# shellcheck disable=SC2086
if apt-get $APT_OPTS -qq update >&2; then
  key=""
  versions=""
  for p in $PACKAGES; do
    v=$(source_version "$p")
    if [ -z "$v" ]; then
      log "no source package $p in the lists"
      exit 1
    fi
    versions="$versions $p=$v"
    key="$key$p-$v-"
  done
  key="$(echo "${key}$options_hash" | tr '~+:' '_._')"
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

PREFIX="$CACHE/$key"
log "sources:$versions"
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
else
  STARTED_MS=$(date +%s%3N)
  rm -rf "$PREFIX"
  SRC="$CACHE/src"
  rm -rf "$SRC"
  mkdir -p "$SRC" "$PREFIX"
  fetch
  # c-ares, nghttp2 and ISA-L need nothing but their sources, and curl's
  # autoreconf needs no library: the four run side by side, sharing the
  # compile jobs. curl's configure starts once c-ares and nghttp2 are
  # installed (it links test programs against them) and its make has all
  # the jobs, ISA-L finishing beside it.
  MAKE_JOBS=$(((JOBS + 2) / 3))
  # shellcheck disable=SC2086
  (cmake_build c-ares src/lib $CARES_OPTS) &
  cares=$!
  # shellcheck disable=SC2086
  (cmake_build nghttp2 lib $NGHTTP2_OPTS) &
  nghttp2=$!
  # shellcheck disable=SC2086
  (prepare libisal && autotools_build libisal $ISAL_OPTS) &
  isal=$!
  (prepare curl) &
  curl=$!
  failed=""
  for pid in $cares $nghttp2 $curl; do
    wait "$pid" || failed=yes
  done
  if [ -n "$failed" ]; then
    wait "$isal" || true
    exit 1
  fi
  MAKE_JOBS=$JOBS
  # shellcheck disable=SC2086
  autotools_build curl $CURL_OPTS --with-nghttp2="$PREFIX" \
    --enable-ares="$PREFIX"
  wait "$isal" || exit 1
  keep_licences
  echo "$versions" > "$PREFIX/versions"
  echo "$CURL_OPTS" > "$PREFIX/curl-options"
  summary
  rm -rf "$SRC"
  touch "$PREFIX/.complete"
  log "built: $PREFIX"
fi
ln -sfn "$key" "$CACHE/current"
# Keeps this build and the one before it; older ones go.
ls -t "$CACHE" | grep -v -e '^apt$' -e '^current$' -e "^$key\$" |
  tail -n +2 | while read -r old; do
    rm -rf "${CACHE:?}/$old"
  done
echo "$PREFIX"
