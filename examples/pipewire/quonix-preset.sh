#!/bin/sh
# Switches the running "Quonix FX" sink (examples/pipewire/quonix-sink.conf)
# to one of the bundle's presets:  quonix-preset.sh headphone-bass
# The presets are the bundle's pipewire-NAME.props files; without a name the
# script lists them.
set -eu
name=${1:-}
bundle=
for dir in $(printf '%s' "${LV2_PATH:-}" | tr ':' ' ') "$HOME/.lv2" /usr/local/lib/lv2 /usr/lib/lv2; do
    if [ -d "$dir/quonix-fx.lv2" ]; then bundle=$dir/quonix-fx.lv2; break; fi
done
[ -n "$bundle" ] || { echo "quonix-preset: quonix-fx.lv2 is not installed (see the README)" >&2; exit 1; }
if [ -z "$name" ]; then
    for f in "$bundle"/pipewire-*.props; do f=${f##*/pipewire-}; echo "${f%.props}"; done
    exit 0
fi
case $name in
    *[!A-Za-z0-9_-]*) echo "quonix-preset: a preset name is letters, digits, - and _" >&2; exit 2 ;;
esac
props=$bundle/pipewire-$name.props
[ -f "$props" ] || { echo "quonix-preset: no preset \"$name\" (run without a name for the list)" >&2; exit 1; }
# The sink's node ID, by its name.
id=$(pw-cli ls Node | awk '/^[[:space:]]*id [0-9]+,/ { id = $2; sub(",", "", id) }
                          /node.name = "effect_input.quonix"/ { print id; exit }')
[ -n "$id" ] || { echo "quonix-preset: the Quonix FX sink is not running" >&2; exit 1; }
while IFS= read -r line; do
    pw-cli set-param "$id" Props "$line" > /dev/null
done < "$props"
echo "quonix-preset: $name"
