#!/usr/bin/env bash
# Draws the window icon (icon.png, 1080x1080 RGBA) and the header logo
# (logo.png, 550x150 RGBA) with ImageMagick. Run it again after changing the
# drawing; the build embeds the committed PNGs.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf
accent='#26D07C'
panel='#1D252D'
deep='#0D1115'

# A band of width w along the arc of radius r around (cx, cy) from angle a0 to
# a1 degrees (0 = right, clockwise), as polygon points "x,y x,y ...".
band_points() {
  awk -v cx="$1" -v cy="$2" -v r="$3" -v w="$4" -v a0="$5" -v a1="$6" 'BEGIN {
    for (k = 0; k <= 24; k++) {
      a = (a0 + (a1 - a0) * k / 24) * 3.14159265 / 180
      printf "%.1f,%.1f ", cx + (r + w / 2) * cos(a), cy + (r + w / 2) * sin(a)
    }
    for (k = 24; k >= 0; k--) {
      a = (a0 + (a1 - a0) * k / 24) * 3.14159265 / 180
      printf "%.1f,%.1f ", cx + (r - w / 2) * cos(a), cy + (r - w / 2) * sin(a)
    }
  }'
}

# Broadcast mark: a mast point with three pairs of wave arcs, centred at (cx, cy).
mark() {  # mark <cx> <cy> <unit> <stroke>
  local cx=$1 cy=$2 u=$3 w=$4 out=""
  for i in 1 2 3; do
    local r=$((u * (i + 1)))
    out+=" -draw \"polygon $(band_points "$cx" "$cy" "$r" "$w" 140 220)\""
    out+=" -draw \"polygon $(band_points "$cx" "$cy" "$r" "$w" -40 40)\""
  done
  echo "-stroke none -fill '$accent' $out -draw \"circle $cx,$cy $((cx + u * 3 / 4)),$cy\""
}

eval convert -size 1080x1080 xc:none \
  -fill "'$deep'" -draw "'roundrectangle 60,60 1020,1020 200,200'" \
  -fill "'$panel'" -draw "'roundrectangle 100,100 980,980 170,170'" \
  -fill none -stroke "'$accent'" -strokewidth 10 -draw "'roundrectangle 100,100 980,980 170,170'" \
  -stroke none -fill "'$accent'" -draw "'polygon 540,560 470,860 500,860 540,690 580,860 610,860'" \
  $(mark 540 480 70 34) \
  -define png:color-type=6 PNG32:icon.png

eval convert -size 550x150 xc:none \
  -fill "'$deep'" -draw "'roundrectangle 2,2 547,147 18,18'" \
  -fill none -stroke "'#23282D'" -strokewidth 2 -draw "'roundrectangle 2,2 547,147 18,18'" \
  $(mark 78 75 14 6) \
  -stroke none -fill "'$accent'" -font "$font" -pointsize 64 -kerning 6 \
  -draw "'text 150,96 \"KESTROVA\"'" \
  -fill "'#919D9D'" -pointsize 17 -kerning 5 -draw "'text 154,126 \"LIVE BROADCAST ENCODER\"'" \
  -define png:color-type=6 PNG32:logo.png

# Copies at the sizes desktops look for in the hicolor icon theme.
for s in 48 128 256 512; do
  convert icon.png -resize ${s}x${s} -define png:color-type=6 PNG32:icon-${s}.png
done
