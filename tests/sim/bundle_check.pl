#!/usr/bin/perl
# Reads a support bundle of zovcp-setup collect as any unzip does (every entry's checksum checked) and checks
# that every part its summary lists is there and holds what the part is for. With --trace-file, also that a
# trace file of the module is among them, with the recovery's lines. Prints one line per check; exit 0 when
# all hold, 1 otherwise.
#   bundle_check.pl BUNDLE.zip [--trace-file]
use strict;
use warnings;
use IO::Uncompress::Unzip qw($UnzipError);

my $zip = shift @ARGV or die "usage: bundle_check.pl BUNDLE.zip [--trace-file]\n";
my $traceFile = @ARGV && $ARGV[0] eq '--trace-file';
my $u = IO::Uncompress::Unzip->new($zip) or die "FAIL: not a zip file: $UnzipError\n";
my %parts;
for (my $status = 1; $status > 0; $status = $u->nextStream()) {
    my $name = $u->getHeaderInfo()->{Name};
    my $data = '';
    my $buffer;
    while ((my $n = $u->read($buffer)) > 0) { $data .= $buffer }
    die "FAIL: $name cannot be read: $UnzipError\n" if $UnzipError;   # a wrong checksum lands here
    $data =~ s/^\xEF\xBB\xBF//;   # the text parts' UTF-8 mark
    $data =~ s/\r\n/\n/g;
    $parts{$name} = $data;
}
my $failed = 0;
# The condition is taken in scalar context (a failed match in a list would be no argument at all).
sub check($$) {
    my ($ok, $what) = @_;
    print(($ok ? "ok: " : "FAIL: ") . "$what\n");
    $failed = 1 unless $ok;
}

check(exists $parts{'summary.txt'}, 'the bundle has its summary');
my $summary = $parts{'summary.txt'} // '';
my @listed = $summary =~ /^  ([\w.\/-]+): /mg;
check(@listed >= 5, scalar(@listed) . ' parts listed in the summary');
for my $name (@listed) {
    check(exists $parts{$name} && length $parts{$name}, "$name is there and not empty");
}
check($summary =~ /^zovcp-setup \d+\.\d+\.\d+ \(\S+\)$/m, "the summary names the tool's version and build");
check($summary =~ /^Windows \d+\.\d+ build \d+/m, 'the summary names the Windows version');
my %expect = (
    'versions.txt' => [qr/^C:\\Program Files\\ZovCP\\ZovCP\.dll\n  x64 DLL\n  version \d+\.\d+\.\d+\.\d+, build \S+$/m,
                       'the installed module with its version and build'],
    'registration.txt' => [qr/^owner: the ZovCP \S+ package \{[0-9A-F-]{36}\}$/m, 'the registration and its owner, the package'],
    'package.txt' => [qr/^  product code: \{[0-9A-F-]{36}\}$/m, "the package's product code"],
    'configuration.txt' => [qr/^  ZovCPTraceFile = REG_DWORD 1 /m, "the trace file's switch, as the package set it"],
    'hid-devices.txt' => [qr/^  vendor 1209, product 7A01,.*\n(?:  .*\n)*  the dongle's reports: yes$/m,
                          "the dongle among the HID devices, with the reports the module takes it by"],
);
for my $name (sort keys %expect) {
    my ($pattern, $what) = @{ $expect{$name} };
    check(($parts{$name} // '') =~ $pattern, "$name: $what");
}
check(($parts{'configuration.txt'} // '') =~ /^  ZovCPTraceFlag = REG_DWORD 1 /m, 'configuration.txt: the trace level');
if ($traceFile) {
    my @traces = grep { m{^trace-files/zovcp-[^/]+\.log} } sort keys %parts;
    check(@traces > 0, 'the module\'s trace files are in the bundle: ' . join(', ', @traces));
    check((grep { $parts{$_} =~ /ZovCP: Detected dongle button press/ } @traces) > 0,
          'a trace file holds the recovery: its button press');
    check((grep { $summary =~ /^  \Q$_\E: /m } @traces) == @traces, 'the summary lists every trace file');
}
exit $failed;
