untrusted comment: signature from minisign secret key
RUTS98wLFAkjFrKWyaAhA6WlPanJJOL1AN++Q7m/KfIug9jV+U492mnbc+sRLEJHUCWm5GdoJX3gVRio2mjP1JnkX1tC0lz/TAg=
trusted comment: timestamp:1700000000	file:q0rv.tar.gz	version:2.1.0
YKM1rs01q8dqiWEy8rRsK76tz1F/EpQzy0Xq3G4x6grAPU/VT0z96uT+vlhWGhaitURNPcq5Ccu3dVHDO9hfDw==
