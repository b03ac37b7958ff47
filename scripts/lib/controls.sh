# shellcheck shell=bash
# Where the controls the proof scripts click sit in the application's window. Sourced; the one
# place that knows these positions.

# The window's design size. Each screen lays its controls out in an area of this size centred in
# the window.
readonly DESIGN_W=926 DESIGN_H=588

# Each control: "ANCHOR X Y WIDTH HEIGHT", its rectangle at the design size; a click lands on
# the rectangle's centre. ANCHOR says what X and Y count from:
#   content  the top-left corner of the centred design-size area
#   window   the window's top-left corner
#   bottom   X from the window's left edge; Y up from the window's bottom edge to the top of
#            the control
declare -rA CONTROLS=(
    # Splash screen: the forward arrow Image7 to the notices. It bobs by 5 px; its centre stays on it.
    [splash_next]="content 395 395 119 103"
    # Notices screen: the forward arrow Image9. With every model file present it leads to the
    # starting screen, which begins the server start-up sequence.
    [notices_next]="content 413 464 100 89"
    # Chat screen: the text area of the input box Memo1. The box's Rectangle11 spans the bottom of
    # the screen (x 25, 8 px above the window's bottom, 89 px high); the white box starts 8 px
    # inside it and the text area 17 px further right, 373x72: x 25+8+17, top 8+89-8 above the
    # window's bottom.
    [chat_input]="bottom 50 89 373 72"
    # Chat screen: the close button Image14 in the window's top-left corner.
    [chat_close]="window 16 16 25 25"
)

# control_point NAME WX WY WW WH: the screen position "x y" of the centre of control NAME in a
# window at WX,WY of size WWxWH.
control_point() {
    local name=$1 wx=$2 wy=$3 ww=$4 wh=$5 anchor x y w h
    if [ -z "${CONTROLS[$name]+set}" ]; then
        echo "no control named $name in scripts/lib/controls.sh" >&2
        return 1
    fi
    read -r anchor x y w h <<<"${CONTROLS[$name]}"
    case $anchor in
        content) echo "$((wx + (ww - DESIGN_W) / 2 + x + w / 2)) $((wy + (wh - DESIGN_H) / 2 + y + h / 2))" ;;
        window) echo "$((wx + x + w / 2)) $((wy + y + h / 2))" ;;
        bottom) echo "$((wx + x + w / 2)) $((wy + wh - y + h / 2))" ;;
        *)
            echo "control $name has an unknown anchor $anchor" >&2
            return 1
            ;;
    esac
}
