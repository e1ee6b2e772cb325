#!/usr/bin/env bash
# Fails when a folder of src/ includes a header of a folder above it. The
# link graph (src/*/CMakeLists.txt) allows the same; this check names the
# offending line, and catches a header-only include the linker never sees.
#
#   platform, utils  <-  credentials  <-  models  <-  transport, data  <-  core
#                    <-  services  <-  cli, gui
#
# transport and data stand side by side: neither includes the other. Qt is
# for the desktop program only.
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:-src}"

declare -A allowed=(
    [platform]="platform"
    [utils]="utils"
    [credentials]="credentials utils platform"
    [models]="models credentials utils"
    [transport]="transport models credentials utils platform"
    [data]="data models credentials utils platform"
    [core]="core transport data models credentials utils platform"
    [services]="services core transport data models credentials utils platform"
    [cli]="cli services core transport data models credentials utils platform"
    [gui]="gui services core transport data models credentials utils platform"
)

status=0
for dir in "$root"/*/; do
    layer="$(basename "$dir")"
    if [[ -z "${allowed[$layer]+set}" ]]; then
        echo "layering: $dir has no place in the layering (add it to scripts/check-layering.sh)" >&2
        status=1
        continue
    fi
    while IFS= read -r hit; do
        [[ -n "$hit" ]] || continue
        target="$(sed -E 's/^[^:]*:[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"$hit")"
        if [[ " ${allowed[$layer]} " != *" $target "* ]]; then
            echo "layering: $layer may not include $target/: $hit" >&2
            status=1
        fi
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$dir" --include='*.h' --include='*.cpp' || true)
    if [[ "$layer" != gui ]]; then
        while IFS= read -r hit; do
            [[ -n "$hit" ]] || continue
            echo "layering: Qt outside the desktop program: $hit" >&2
            status=1
        done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<Qt?[A-Z][A-Za-z]*[/>]' "$dir" --include='*.h' --include='*.cpp' || true)
    fi
done

if [[ $status -eq 0 ]]; then
    echo "layering: ok"
fi
exit $status
