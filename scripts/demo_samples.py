"""Writes small sample files of the formats korvane reads into the folder given."""
import os
import sys

folder = sys.argv[1]
os.makedirs(os.path.join(folder, "abaqus"), exist_ok=True)

with open(os.path.join(folder, "abaqus", "bracket.inp"), "w") as f:
    f.write("""*Heading
 Bracket under load
** a comment
*Include, input=mesh.inc
*Material, name=Steel
*Elastic
210000., 0.3
*Solid Section, elset=ALL, material=Steel
*Step
*Static
*Boundary
FIX, 1, 3
*Cload
TIP, 2, -100.
*Node Output
U
*End Step
""")
with open(os.path.join(folder, "abaqus", "mesh.inc"), "w") as f:
    f.write("*Node\n1, 0., 0., 0.\n2, 1., 0., 0.\n3, 1., 1., 0.\n*Element, type=S3\n1, 1, 2, 3\n")
