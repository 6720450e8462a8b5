"""kelvaro.depthai.Configuration and the parameter text a pipeline makes from
it: the Python surface, the text for each setting, hostile values that must
not add or change a key, and the engine reading the text back."""

import pytest

dai = pytest.importorskip("depthai")

import kelvaro  # noqa: E402
import kelvaro_test_fixtures as fixtures  # noqa: E402

Configuration = kelvaro.depthai.Configuration
DEFAULT_PRESETS = "parameterSets: [wrapper-base,oak-d,live]\n"
# A quarter of a second of the default 400 Hz gyroscope.
WINDOW = "stationarityTestWindow: 100\n"


def text_of(**kwargs):
    """The parameter text of a pipeline with this configuration (no cameras:
    the text does not depend on them, and graph errors stay out of the way)."""
    kwargs.setdefault("disableCameras", True)
    return kelvaro.depthai.Pipeline(dai.Pipeline(), **kwargs).kelvaroConfigurationYAML


def test_defaults_and_as_dict():
    values = Configuration().asDict()
    assert len(values) == 33
    assert list(values)[0] == "useStereo" and values["useStereo"] is True
    assert list(values)[-1] == "disableCameras" and values["disableCameras"] is False
    assert values["inputResolution"] == "400p"
    assert values["accFrequencyHz"] == 500 and values["gyroFrequencyHz"] == 400
    assert values["keyframeCandidateEveryNthFrame"] == 6
    assert (values["monoQueueSize"], values["depthQueueSize"], values["imuQueueSize"]) == (8, 20, 50)
    assert not {"imuToGnss", "parameterSets", "internalParameters"} & set(values)
    assert list(Configuration().parameterSets) == ["wrapper-base", "oak-d", "live"]


def test_keyword_constructor_and_update():
    configuration = Configuration(useSlam=False, mapSavePath="map.ply")
    changed = {k: v for k, v in configuration.asDict().items() if v != Configuration().asDict()[k]}
    assert changed == {"useSlam": False, "mapSavePath": "map.ply"}
    with pytest.raises(AttributeError):
        Configuration(nosuch=1)
    # update stops at the first bad keyword; earlier ones stay applied.
    configuration = Configuration()
    with pytest.raises(AttributeError):
        configuration.update(useStereo=False, nosuch=1, fastVio=True)
    assert configuration.useStereo is False and configuration.fastVio is False
    with pytest.raises(TypeError):
        configuration.update(lowLatency=True, useStereo="no")
    assert configuration.lowLatency is True and configuration.useStereo is False


# Values a field refuses with TypeError, keeping what it had.
BAD_FIELD_VALUES = [
    ("useStereo", "yes"), ("accFrequencyHz", -1), ("accFrequencyHz", 2 ** 32), ("imuQueueSize", 1.5),
    ("keyframeCandidateEveryNthFrame", 2 ** 31), ("inputResolution", 400), ("mapSavePath", None),
    ("parameterSets", ["live", 3]), ("imuToGnss", None), ("imuToGnss", [1, 2, 3]),
    # Texts that are not valid Unicode cannot become UTF-8.
    ("mapSavePath", "map\udcff.bin"), ("parameterSets", ["live\udcff"]), ("internalParameters", {"k": "\udcff"}),
]


def _plain(value):
    if isinstance(value, kelvaro.StringVector):
        return list(value)
    if isinstance(value, kelvaro.StringStringMap):
        return dict(value)
    return value


@pytest.mark.parametrize("field,value", BAD_FIELD_VALUES)
def test_bad_field_values_are_refused(field, value):
    configuration = Configuration()
    before = _plain(getattr(configuration, field))
    with pytest.raises(TypeError):
        setattr(configuration, field, value)
    assert _plain(getattr(configuration, field)) == before


# Among several keywords the refused one is named, wherever keywords are taken.
KEYWORD_TAKERS = [
    ("constructor", lambda values: Configuration(useSlam=False, **values)),
    ("update", lambda values: Configuration().update(useSlam=False, **values)),
    ("pipeline", lambda values: kelvaro.depthai.Pipeline(dai.Pipeline(), useSlam=False, **values)),
]


@pytest.mark.parametrize("taker", [t[1] for t in KEYWORD_TAKERS], ids=[t[0] for t in KEYWORD_TAKERS])
@pytest.mark.parametrize("field,value", BAD_FIELD_VALUES)
def test_a_refused_keyword_is_named(taker, field, value):
    with pytest.raises(TypeError, match=f"^Configuration\\.{field} cannot be set to "):
        taker({field: value})


def test_containers_and_gnss_offset():
    configuration = Configuration()
    configuration.internalParameters = {"a": 1, "b": True}
    assert dict(configuration.internalParameters) == {"a": "1", "b": "True"}
    with pytest.raises(RuntimeError):
        kelvaro.StringStringMap({1: "x"})
    with pytest.raises((TypeError, RuntimeError)):
        configuration.internalParameters = {1: "x"}
    assert dict(configuration.internalParameters) == {"a": "1", "b": "True"}
    configuration.internalParameters["c"] = "x"  # in place
    assert configuration.internalParameters["c"] == "x"

    configuration.parameterSets.append("low-latency")
    assert list(configuration.parameterSets)[-1] == "low-latency"
    configuration.parameterSets = ("live",)
    assert list(configuration.parameterSets) == ["live"]

    assert configuration.imuToGnss is None
    configuration.imuToGnss = kelvaro.Vector3d(1.0, 2.0, 3.0)
    first, second = configuration.imuToGnss, configuration.imuToGnss
    assert first is not second and (first.x, first.y, first.z) == (1.0, 2.0, 3.0)
    first.x = 9.0
    assert configuration.imuToGnss.x == 1.0


# configurationToYaml: settings and the exact text they give.
TEXTS = [
    ("default", {}, "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n"
     + WINDOW + DEFAULT_PRESETS),
    ("no slam: no slam keys, any interval", {"useSlam": False, "mapLoadPath": "m.bin", "mapSavePath": "s.bin",
                                            "keyframeCandidateEveryNthFrame": 0},
     "depthErrorScale: 0.1\nalreadyRectified: True\n" + WINDOW + DEFAULT_PRESETS),
    ("mono images", {"useStereo": False, "useFeatureTracker": False},
     "useStereo: False\nuseSlam: True\nkeyframeCandidateInterval: 6\n" + WINDOW + DEFAULT_PRESETS),
    ("mono forced rectified", {"useStereo": False, "forceRectified": True},
     "useStereo: False\ndepthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
     "alreadyRectified: True\n" + WINDOW + DEFAULT_PRESETS),
    ("map load wins over april tags", {"mapLoadPath": "m.bin", "aprilTagPath": "t.json"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: m.bin\n"
     "alreadyRectified: True\n" + WINDOW + "parameterSets: [wrapper-base,oak-d,live,relocalization]\n"),
    ("april tags", {"aprilTagPath": "tags/t.json"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naprilTagPath: tags/t.json\n"
     "alreadyRectified: True\n" + WINDOW + "parameterSets: [wrapper-base,oak-d,live,april-tags]\n"),
    ("map save at 800p", {"mapSavePath": "out/map.ply", "inputResolution": "800p"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: out/map.ply\n"
     "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\n"
     "alreadyRectified: True\n" + WINDOW + DEFAULT_PRESETS),
    ("map save, other spelling", {"mapSavePath": "map.ply", "inputResolution": "800P"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapSavePath: map.ply\n"
     "computeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\nalreadyRectified: True\n" + WINDOW
     + DEFAULT_PRESETS),
    ("preset order", {"fastVio": True, "lowLatency": True, "mapLoadPath": "m.bin"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: m.bin\n"
     "alreadyRectified: True\n" + WINDOW
     + "parameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]\n"),
    ("encoded video, auto exposure", {"useEncodedVideo": True, "useVioAutoExposure": True},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\naeEnabled: True\n" + WINDOW
     + DEFAULT_PRESETS),
    ("unrectified", {"forceUnrectified": True, "useFeatureTracker": False, "keyframeCandidateEveryNthFrame": 3},
     "useSlam: True\nkeyframeCandidateInterval: 3\n" + WINDOW + DEFAULT_PRESETS),
    ("internal parameters sorted, plug-in keys left out",
     {"internalParameters": {"zeta": "1", "alpha": "[10, 20, 0.5]", "isRae": "True", "useRaeBackCameras": "no"}},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n" + WINDOW
     + "alpha: [10, 20, 0.5]\nzeta: 1\n" + DEFAULT_PRESETS),
    ("no presets", {"parameterSets": []},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nalreadyRectified: True\n" + WINDOW
     + "parameterSets: []\n"),
    # Paths that would not read back plain are quoted.
    ("quoted paths", {"mapLoadPath": "my map: v2.bin", "mapSavePath": " lead.ply"},
     "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nmapLoadPath: \"my map: v2.bin\"\n"
     "mapSavePath: \" lead.ply\"\ncomputeStereoPointCloud: True\nstereoPointCloudMaxDepth: 3.0\n"
     "alreadyRectified: True\n" + WINDOW + "parameterSets: [wrapper-base,oak-d,live,relocalization]\n"),
]


@pytest.mark.parametrize("name,configuration,text", TEXTS, ids=[t[0] for t in TEXTS])
def test_configuration_text(name, configuration, text):
    assert text_of(**configuration) == text


CALIBRATION = ('{"cameras": [' + ", ".join(
    '{"model": "pinhole", "focalLengthX": 400, "focalLengthY": 400, "principalPointX": 319.5, '
    '"principalPointY": 199.5, "imageWidth": 640, "imageHeight": 400, "imuToCamera": '
    f'[[0, -1, 0, {x}], [0, 0, -1, 0], [1, 0, 0, 0], [0, 0, 0, 1]]}}' for x in (0.0, -0.075)) + "]}")


def test_engine_builds_from_pipeline_texts():
    text = kelvaro.depthai.Pipeline(dai.Pipeline()).kelvaroConfigurationYAML
    # Every key and preset of the default text is known to the parser.
    parsed = fixtures.parsedParameters(text)
    assert parsed["useSlam"] and parsed["alreadyRectified"]
    assert parsed["keyframeCandidateInterval"] == 0
    assert parsed["depthErrorScale"] == pytest.approx(0.1)
    assert parsed["parameterSets"] == ["wrapper-base", "oak-d", "live"]
    fixtures.buildVio(text, CALIBRATION)
    for settings in ({"useSlam": False}, {"useSlam": False, "lowLatency": True, "fastVio": True},
                     {"useSlam": False, "useStereo": False, "useFeatureTracker": False, "useVioAutoExposure": True}):
        fixtures.buildVio(text_of(**settings), CALIBRATION)


def test_texts_read_back_as_written():
    # Vector values go in bare, so the parser gets a list.
    parsed = fixtures.parsedParameters(text_of(internalParameters={"initialPosition": "[10, 20, 0.5]"}))
    assert parsed["initialPosition"] == [10.0, 20.0, 0.5]
    parsed = fixtures.parsedParameters(text_of(mapSavePath="out/map.ply", inputResolution="800p",
                                               useVioAutoExposure=True))
    assert parsed["mapSavePath"] == "out/map.ply" and parsed["computeStereoPointCloud"]
    assert parsed["stereoPointCloudStride"] == 10 and parsed["aeEnabled"]
    parsed = fixtures.parsedParameters(text_of(useStereo=False, useFeatureTracker=False))
    assert not parsed["useStereo"] and parsed["keyframeCandidateInterval"] == 6


# Hostile paths: written so that they read back as exactly themselves and add
# no key (a line break, a comment mark, a quote, a mapping marker, YAML's
# other line breaks, control characters).
HOSTILE_PATHS = ["a.bin\nuseSlam: False", "x\r\nmapSavePath: evil", "# comment", "m.bin # note",
                 "say \"hi\"\\", "a\u2028useStereo: False", "b\u0085c", "tab\there", "bell\x07", "- dash",
                 "key: value", "~", "null", "{flow}", "[list]", "'single'", "\ufeffbom"]


@pytest.mark.parametrize("path", HOSTILE_PATHS)
def test_hostile_paths_read_back_whole(path):
    for field in ("mapLoadPath", "mapSavePath", "aprilTagPath"):
        text = text_of(**{field: path})
        parsed = fixtures.parsedParameters(text)
        assert parsed[field] == path, text
        assert parsed["useSlam"] and parsed["useStereo"], text


# Hostile internal parameters and preset names: refused with an error naming
# what is wrong; no pipeline is made, and the next good one works.
HOSTILE_PARAMETERS = [
    ({"internalParameters": {"a\nuseSlam": "x"}}, "internalParameters key"),
    ({"internalParameters": {"bad key": "1"}}, "is not a parameter name"),
    ({"internalParameters": {"": "1"}}, "is not a parameter name"),
    ({"internalParameters": {"1st": "1"}}, "is not a parameter name"),
    ({"internalParameters": {"useSlam: False #": "1"}}, "is not a parameter name"),
    ({"internalParameters": {"k": "1\nuseSlam: False"}}, "contains a line break"),
    ({"internalParameters": {"k": "1\ruseSlam: False"}}, "contains a line break"),
    ({"internalParameters": {"k": "1\u2028useSlam: False"}}, "contains a line break"),
    ({"internalParameters": {"k": "1\u0085useSlam: False"}}, "contains a line break"),
    # Bytes no value or path is made of; NUL would also cut a path short.
    ({"internalParameters": {"k": "1\x00"}}, "contains a control character"),
    ({"internalParameters": {"k": "[1,\t2]"}}, "contains a control character"),
    ({"internalParameters": {"k": "\x1b[31mred"}}, "contains a control character"),
    ({"internalParameters": {"k": "a\x7f"}}, "contains a control character"),
    ({"internalParameters": {"k": "a\u0090"}}, "contains a control character"),
    ({"mapSavePath": "map.bin\x00.ply"}, "mapSavePath \"map.bin\\x00.ply\" contains a NUL character"),
    ({"mapLoadPath": "\x00"}, "contains a NUL character"),
    # A key the configuration decides, repeated: the device graph would follow
    # the field and the estimator the internal parameter.
    ({"internalParameters": {"useSlam": "False"}}, "key useSlam repeats a key that the configuration sets: use useSlam"),
    ({"internalParameters": {"useStereo": "False"}}, "use useStereo instead"),
    ({"internalParameters": {"keyframeCandidateInterval": "2"}}, "use keyframeCandidateEveryNthFrame instead"),
    ({"internalParameters": {"alreadyRectified": "False"}}, "use useStereo, forceRectified and forceUnrectified"),
    ({"internalParameters": {"parameterSets": "[none]"}}, "use parameterSets instead"),
    ({"internalParameters": {"mapSavePath": "m.bin"}, "useSlam": False}, "use mapSavePath instead"),
    ({"parameterSets": ["live]\nuseSlam: False #"]}, "is not a preset name"),
    ({"parameterSets": ["live,relocalization"]}, "is not a preset name"),
    ({"parameterSets": [""]}, "is not a preset name"),
]


@pytest.mark.parametrize("configuration,message", HOSTILE_PARAMETERS)
def test_hostile_parameters_are_refused(configuration, message, capfd):
    with pytest.raises(RuntimeError) as error:
        text_of(**configuration)
    assert str(error.value).startswith("Kelvaro ") and message in str(error.value)
    assert any(line.startswith("Kelvaro ERROR: ") and message in line for line in capfd.readouterr().err.splitlines())
    assert text_of().endswith(DEFAULT_PRESETS)


def test_stationarity_window_follows_the_gyroscope_rate(capfd):
    # A quarter of a second of gyroscope samples, unless the user sets it.
    for rate, window in ((400, 100), (200, 50), (1000, 250), (1, 3)):
        assert text_of(gyroFrequencyHz=rate).endswith(f"stationarityTestWindow: {window}\n" + DEFAULT_PRESETS)
    text = text_of(internalParameters={"stationarityTestWindow": "60"})
    assert text.count("stationarityTestWindow") == 1
    assert fixtures.parsedParameters(text)["stationarityTestWindow"] == 60
    assert fixtures.parsedParameters(text_of())["stationarityTestWindow"] == 100
    assert "Kelvaro WARN" not in capfd.readouterr().err


def test_a_tuning_key_repeated_in_internal_parameters_wins_with_a_warning(capfd):
    text = text_of(internalParameters={"depthErrorScale": "0.3", "stereoPointCloudMaxDepth": "5"},
                   mapSavePath="m.ply")
    assert text.count("depthErrorScale") == 1 and text.count("stereoPointCloudMaxDepth") == 1
    parsed = fixtures.parsedParameters(text)
    assert parsed["depthErrorScale"] == pytest.approx(0.3) and parsed["stereoPointCloudMaxDepth"] == 5
    err = capfd.readouterr().err
    assert "Kelvaro WARN: internalParameters sets depthErrorScale, which the plug-in writes as 0.1: 0.3 is used" in err
    assert "internalParameters sets stereoPointCloudMaxDepth" in err
