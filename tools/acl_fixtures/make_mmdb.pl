#!/usr/bin/perl
# Writes a small MaxMind DB from a list of networks, with Debian's
# libmaxmind-db-writer-perl: an IPv6 tree (IPv4 networks under ::/96), or an
# IPv4-only one with -4.
#
#   make_mmdb.pl [-4] OUT NETWORKS [KEY=TYPE...]
#
# NETWORKS: one network a line, "CIDR JSON-record"; "#" starts a comment.
# Map keys are stored as: country, registered_country -> map, everything else
# -> utf8_string; KEY=TYPE arguments override that (e.g. iso_code=uint32).
use strict;
use warnings;

use JSON::PP;
use MaxMind::DB::Writer::Tree;

my $ip_version = 6;
if (@ARGV && $ARGV[0] eq '-4') {
    $ip_version = 4;
    shift @ARGV;
}
my ($out, $networks, @overrides) = @ARGV;
die "usage: make_mmdb.pl [-4] OUT NETWORKS [KEY=TYPE...]\n" unless defined $networks;

my %types = (country => 'map', registered_country => 'map');
for (@overrides) {
    my ($k, $t) = split /=/, $_, 2;
    die "bad override: $_\n" unless defined $t;
    $types{$k} = $t;
}

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => $ip_version,
    record_size              => 24,
    database_type            => 'Pelorin-Test-Country',
    languages                => ['en'],
    description              => { en => 'Pelorin test fixture' },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } // 'utf8_string' },
);

open my $in, '<', $networks or die "$networks: $!\n";
while (my $line = <$in>) {
    next if $line =~ /^\s*(#|$)/;
    my ($network, $json) = $line =~ /^\s*(\S+)\s+(.+?)\s*$/ or die "$networks:$.: bad line\n";
    $tree->insert_network($network, decode_json($json));
}
close $in;

open my $fh, '>:raw', $out or die "$out: $!\n";
$tree->write_tree($fh);
close $fh or die "$out: $!\n";
