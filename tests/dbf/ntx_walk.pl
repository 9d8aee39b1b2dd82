#!/usr/bin/perl
# Walks an NTX file with Debian's XBase::Index and prints every entry in index order, one per
# line: the key without trailing spaces, "|", the record number.
#
#   ntx_walk.pl probe        exit 0 when XBase::Index can be loaded, else 3
#   ntx_walk.pl TYPE FILE.NTX  the entries; TYPE is the key type letter C, N or D
use strict;
use warnings;

eval { require XBase::Index; 1 } or exit 3;
exit 0 if @ARGV && $ARGV[0] eq 'probe';

my ($type, $file) = @ARGV;
my $index = XBase::Index->new($file, 'type' => $type)
    or die "cannot open $file: " . XBase::Index->errstr . "\n";
$index->prepare_select or die "prepare_select failed\n";
while (my ($key, $record) = $index->fetch) {
    $key =~ s/ +$//;
    print "$key|$record\n";
}
