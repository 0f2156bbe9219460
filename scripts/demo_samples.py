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

import io
import json
import tarfile
import zipfile

# A COMSOL model archive: its version, model information, parameters and tags.
os.makedirs(os.path.join(folder, "comsol"), exist_ok=True)
with zipfile.ZipFile(os.path.join(folder, "comsol", "busbar.mph"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("fileversion", "5.6.0.280 : COMSOL Multiphysics 6.1.0.252")
    z.writestr("modelinfo.xml", '<?xml version="1.0" encoding="utf-8"?><modelinfo><title>Busbar</title>'
                                "<description>Joule heating in a busbar</description><comsolVersion>6.1</comsolVersion>"
                                "<nodeType>model</nodeType><isRunnable>true</isRunnable></modelinfo>")
    z.writestr("dmodel.xml", '<model><param param="L" value="9[cm]" reference="length"/><physics tag="ec"/>'
                             '<physics tag="ht"/><study tag="std1"/><material tag="mat1"/></model>')
    z.writestr("smodel.json", json.dumps({"nodes": [{"tag": "ht", "apiClass": "Physics"}]}))
    z.writestr("usedlicenses.txt", "COMSOL\nHEATTRANSFER\n")
    z.writestr("savepoint1/model.mphbin", b"\0" * 4096)
    z.writestr("geometry/geom1.mphbin", b"\0" * 512)

# An AEDT project: an HFSS design with a port and a setup.
os.makedirs(os.path.join(folder, "aedt"), exist_ok=True)
with open(os.path.join(folder, "aedt", "antenna.aedt"), "w") as f:
    f.write("""$begin 'AnsoftProject'
\tProduct='ElectronicsDesktop'
\t$begin 'Desktop'
\t\tVersion(2023, 2)
\t$end 'Desktop'
\t$begin 'HFSSModel'
\t\tName='PatchAntenna'
\t\tSolutionType='DrivenModal'
\t\t$begin 'Boundaries'
\t\t\t$begin 'Port1'
\t\t\t\tBoundType='Wave Port'
\t\t\t$end 'Port1'
\t\t$end 'Boundaries'
\t\t$begin 'AnalysisSetup'
\t\t\t$begin 'SolveSetups'
\t\t\t\t$begin 'Setup1'
\t\t\t\t\tFrequency='2.4GHz'
\t\t\t\t$end 'Setup1'
\t\t\t$end 'SolveSetups'
\t\t$end 'AnalysisSetup'
\t$end 'HFSSModel'
$end 'AnsoftProject'
""")

# A FloXML document: model settings, a grid axis, a source and the solution domain.
os.makedirs(os.path.join(folder, "flotherm"), exist_ok=True)
with open(os.path.join(folder, "flotherm", "board.xml"), "w") as f:
    f.write('<?xml version="1.0"?><xml_case><name>Board</name>'
            "<model><modeling><solution>flow_heat</solution><dimensionality>3d</dimensionality></modeling>"
            "<global><ambient_temperature>300 K</ambient_temperature></global></model>"
            "<solve><overall_control><outer_iterations>500</outer_iterations></overall_control></solve>"
            "<grid><system_grid><x_grid><min_size>0.001</min_size><max_size>0.01</max_size></x_grid></system_grid></grid>"
            "<attributes><source_att><name>Chip power</name><power>5</power></source_att></attributes>"
            "<geometry><cuboid><name>Chip</name></cuboid><cuboid><name>Board</name></cuboid></geometry>"
            "<solution_domain><fluid>Air</fluid><x_low_ambient>Ambient</x_low_ambient></solution_domain>"
            "</xml_case>")

# A FloTHERM pack archive.
with zipfile.ZipFile(os.path.join(folder, "flotherm", "board.pack"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("Board.rev/", b"")
    z.writestr("Board.rev/PDProject/group", b"g" * 1000)
    z.writestr("Board.rev/DataSets/BaseSolution/x", b"abc")

# An Icepak classic archive: a gzip-wrapped tar of a project folder.
os.makedirs(os.path.join(folder, "icepak"), exist_ok=True)
with tarfile.open(os.path.join(folder, "icepak", "cabinet.tzr"), "w:gz") as t:
    for name, data in (("cabinet/model", b"m" * 700), ("cabinet/job", b"j" * 20), ("cabinet/problem", b"p" * 50)):
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))

# A Fluent case file: HDF5 groups, datasets and attributes (read by the HDF5 worker).
import h5py  # noqa: E402
import numpy  # noqa: E402

os.makedirs(os.path.join(folder, "fluent"), exist_ok=True)
with h5py.File(os.path.join(folder, "fluent", "duct.cas.h5"), "w") as h:
    h.attrs["FileVersion"] = numpy.int32(3)
    settings = h.create_group("settings")
    settings.create_dataset("Rampant Variables", data=numpy.frombuffer(b"(solver pressure-based)", dtype="S1"))
    zones = h.create_group("meshes/1/cells/zoneTopology")
    zones.attrs["nZones"] = numpy.int32(2)
    zones.create_dataset("id", data=numpy.array([2, 3], dtype=numpy.int32))
    h.create_group("meshes/1/faces/zoneTopology").create_dataset("name", data=numpy.array([b"inlet", b"outlet"]))
