# Draws ns/op against N, one panel per phase and one line per backend, from the <backend>.tsv files
# kestro_bench --data writes. Called by scripts/bench with datadir, backends and output set.
set terminal pngcairo size 1500,900 font ",10"
set output output
set datafile missing "-"
set datafile separator "\t"
set logscale xy
set grid
set key top left font ",8"
set xlabel "N (entries)"
set ylabel "ns per operation"
set format x "10^{%L}"
set xrange [5e4:2e7]
set multiplot layout 2,3 title "ns per operation against N (log-log)"
titles = "load lookup scan key→rank rank→key delete"
colors = "#1f77b4 #2ca02c #17becf #ff7f0e #d62728 #9467bd #8c564b #000000 #e377c2 #7f7f7f #bcbd22"
do for [phase=1:6] {
  set title word(titles, phase)
  plot for [i=1:words(backends)] datadir."/".word(backends, i).".tsv" using 1:(column(phase + 1)) \
       with linespoints linewidth 2 pointtype 7 linecolor rgb word(colors, (i - 1) % 11 + 1) title word(backends, i)
}
unset multiplot
