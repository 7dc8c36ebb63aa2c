#!/usr/bin/perl
# Checks docs/trace-lines.md against the trace formats in the module's sources, both ways: every format the
# module writes has a row on the page, and every row's format is still written by the module.
#
#   trace_lines_check.pl [--module DIR] [--page FILE] [--list]      (defaults: module/, docs/trace-lines.md
#                                                                    of the source tree this script is in)
# A format is found in the sources as
#   - the literal format text of a TraceMessage call (adjacent literals joined), except the bare "%s" that
#     writes a line built elsewhere, and
#   - every wide literal that begins a trace line ("ZovCP: ", "GetLongFeatureReport: " and the few other
#     beginnings below): texts kept in constants and tables, and lines built piece by piece.
# The page's formats are the code spans that open a table row: | `FORMAT` | ... |, written exactly as the
# literal in the source (escapes such as \n as they are written there).
# Exit codes: 0 the page and the module agree; 1 they do not (every difference is named); 2 wrong arguments
# or a file that cannot be read. --list prints the module's formats with where each is written, and exits 0.
use strict;
use warnings;
use File::Find;
use File::Basename qw(dirname);
use Cwd qw(abs_path);
use File::Spec;

my $root = abs_path(dirname(abs_path($0)) . '/../..');
my ($module, $page, $list) = ("$root/module", "$root/docs/trace-lines.md", 0);
while (@ARGV) {
    my $a = shift @ARGV;
    if ($a eq '--module' || $a eq '--page') {
        my $v = shift @ARGV;
        defined $v && length $v or usage("$a needs a path");
        if ($a eq '--module') { $module = $v } else { $page = $v }
    } elsif ($a eq '--list') {
        $list = 1;
    } elsif ($a eq '--help' || $a eq '-h') {
        open my $self, '<', $0 or die;
        while (<$self>) { next if $. == 1; last unless s/^# ?//; print }
        exit 0;
    } else {
        usage("unknown argument '$a'");
    }
}
sub usage { print STDERR "trace_lines_check.pl: $_[0] (--help shows the usage)\n"; exit 2 }

# The beginnings of the module's trace lines that are written as they are given (some with the design's own
# spelling), besides the format literals of TraceMessage calls.
my @line_starts = ('ZovCP: ', 'ZovCp: ', 'ZovCO: ', 'GetLongFeatureReport: ');

# --- the module's formats -----------------------------------------------------------------------------------
my %formats;   # format => [ "file:line", ... ]
my @sources;
-d $module or usage("no module folder $module");
find({ no_chdir => 1, wanted => sub { push @sources, $_ if -f $_ && /\.(?:cpp|h)$/ } }, $module);
for my $file (sort @sources) {
    open my $in, '<', $file or do { print STDERR "trace_lines_check.pl: cannot read $file: $!\n"; exit 2 };
    local $/;
    my $text = <$in>;
    close $in;
    # Named as from the module folder's parent ("module/recovery/..."), wherever that folder is.
    my $shown = File::Spec->abs2rel(abs_path($file), dirname(abs_path($module)));
    # Tokens: comments, string and character literals, words, and single other characters, with the line
    # each starts on. Comments are dropped, so that a commented-out call is no format.
    my @tokens;
    my $line = 1;
    while ($text =~ m{\G(?:
            (?<space>\s+)
          | (?<comment>//[^\n]*|/\*.*?\*/)
          | (?<string>(?:L|u8|u|U)?"(?:\\.|[^"\\\n])*")
          | (?<char>(?:L|u8|u|U)?'(?:\\.|[^'\\\n])*')
          | (?<word>[A-Za-z_]\w*)
          | (?<other>.)
        )}gsx) {
        my $piece = $&;
        if (defined $+{string}) {
            push @tokens, { kind => 'string', text => $+{string}, line => $line };
        } elsif (defined $+{word}) {
            push @tokens, { kind => 'word', text => $+{word}, line => $line };
        } elsif (defined $+{other}) {
            push @tokens, { kind => 'other', text => $+{other}, line => $line };
        }
        $line += ($piece =~ tr/\n//);
    }
    for (my $i = 0; $i < @tokens; ++$i) {
        next unless $tokens[$i]{kind} eq 'string';
        # A run of adjacent literals is one text; only a wide run counts (the module traces wide text).
        my $j = $i;
        my @parts;
        my $wide = 0;
        while ($j < @tokens && $tokens[$j]{kind} eq 'string') {
            my $t = $tokens[$j]{text};
            $wide = 1 if $t =~ /^L"/;
            $t =~ s/^(?:L|u8|u|U)?"//;
            $t =~ s/"$//;
            push @parts, $t;
            ++$j;
        }
        my $format = join '', @parts;
        my $at = "$shown:$tokens[$i]{line}";
        my $traced = $i >= 2 && $tokens[$i - 1]{text} eq '(' && $tokens[$i - 2]{text} eq 'TraceMessage';
        if ($wide && (($traced && $format ne '%s') || grep { index($format, $_) == 0 } @line_starts)) {
            push @{ $formats{$format} }, $at;
        }
        $i = $j - 1;
    }
}

if ($list) {
    for my $f (sort keys %formats) { print "$f\t@{ $formats{$f} }\n" }
    exit 0;
}

# --- the page's formats ---------------------------------------------------------------------------------------
open my $doc, '<', $page or do { print STDERR "trace_lines_check.pl: cannot read $page: $!\n"; exit 2 };
my %listed;   # format => line on the page
(my $page_shown = $page) =~ s{^\Q$root\E/}{};
while (my $row = <$doc>) {
    next unless $row =~ /^\|\s*`([^`]+)`\s*\|/;
    my $f = $1;
    if (exists $listed{$f}) {
        print "$page_shown:$.: `$f` is listed twice (also line $listed{$f}): keep one row\n";
        $listed{__twice} = 1;
        next;
    }
    $listed{$f} = $.;
}
close $doc;
my $twice = delete $listed{__twice};

my @missing = grep { !exists $listed{$_} } sort keys %formats;
my @stale = grep { !exists $formats{$_} } sort { $listed{$a} <=> $listed{$b} } keys %listed;
for my $f (@missing) {
    print "$page_shown lacks the trace format `$f` (written at @{ $formats{$f} }): add a row\n"
        . "  | `$f` | what it means | what to do |\n"
        . "  to the table of its subsystem, the format exactly as the source writes it (escapes such as \\n too)\n";
}
for my $f (@stale) {
    print "$page_shown:$listed{$f}: `$f` is written nowhere in the module any more: correct it to the format as\n"
        . "  the source now writes it, or remove its row\n";
}
if (@missing || @stale || $twice) {
    printf "FAIL: %d trace format(s) missing from %s, %d listed there but no longer written\n", scalar @missing,
        $page_shown, scalar @stale;
    exit 1;
}
printf "PASS: %s lists the %d trace formats of the module, and no other\n", $page_shown, scalar keys %formats;
exit 0;
