# Sourced by the Windows dependency builds: fetches Debian's own source packages through a private apt
# configuration (a copy of this machine's Debian entries with Types: deb-src, private lists and cache folders),
# so the machine's own apt setup is never touched.
#
#   debian_source_setup WORK         reads the source lists into WORK/apt
#   debian_source_fetch NAME VERSION DEST [--cve-only]
#                                    unpacks that source package into DEST; with --cve-only, of Debian's
#                                    patches only the security fixes (named cve-*) are applied

debian_source_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

debian_source_setup() {
  local work=$1 codename f
  DEBIAN_SOURCE_WORK=$work
  mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
  # Only entries for this release's suites (bookworm, bookworm-updates, bookworm-security, ...) are kept:
  # other vendors' repositories rarely serve sources.
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || debian_source_die "cannot tell the Debian release from /etc/os-release"
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    awk -v rel="$codename" '
      function flush() {
        if (para != "" && keep) printf "%s\n", para
        para = ""; keep = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { para = para "Types: deb-src\n"; next }
      /^Suites:/ {
        n = split(substr($0, 8), s, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (s[i] == rel || index(s[i], rel "-") == 1) keep = 1
      }
      { para = para $0 "\n" }
      END { flush() }' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        suite = $(i + 1)
        if (suite == rel || index(suite, rel "-") == 1) { $1 = "deb-src"; print }
      }' "$f" >"$work/apt/sources.list.d/$(basename "$f" .list)-src.list"
  done
  shopt -u nullglob
  grep -qs . "$work"/apt/sources.list.d/* || debian_source_die "no Debian $codename entries found in this machine's apt sources"
  : >"$work/apt/empty.list"

  DEBIAN_SOURCE_APT=(
    -o "Dir::Etc::SourceList=$work/apt/empty.list"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=$(id -un)"
  )
  echo "$(basename "$0"): reading Debian's source lists"
  apt-get "${DEBIAN_SOURCE_APT[@]}" -qq update || debian_source_die "apt-get update on the private source list failed"
}

debian_source_fetch() {
  local name=$1 version=$2 dest=$3 mode=${4:-} served download p
  served=$(apt-cache "${DEBIAN_SOURCE_APT[@]}" showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  if ! grep -qxF "$version" <<<"$served"; then
    debian_source_die "Debian no longer serves $name $version (served now: $(echo $served)); update cmake/mingw-deps.versions"
  fi
  echo "$(basename "$0"): fetching $name $version"
  download=$DEBIAN_SOURCE_WORK/download-$name
  mkdir -p "$download"
  (cd "$download" && apt-get "${DEBIAN_SOURCE_APT[@]}" -qq source --download-only "$name=$version") ||
    debian_source_die "downloading the $name $version sources failed"
  # apt has already checked the files against the signed release index.
  if [ "$mode" = --cve-only ]; then
    dpkg-source --no-check --skip-patches -x "$download/${name}_"*.dsc "$dest" >/dev/null
    for p in $(grep -E '^cve-' "$dest/debian/patches/series" || true); do
      patch -d "$dest" -p1 --forward -s <"$dest/debian/patches/$p" || debian_source_die "$name: $p does not apply"
    done
  else
    dpkg-source --no-check -x "$download/${name}_"*.dsc "$dest" >/dev/null
  fi
  rm -rf "$download"
}
