<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>CodeInputDialog</name>
    <message>
        <source>CodeInputDialog</source>
        <translation>CodeInputDialog</translation>
    </message>
    <message>
        <source>Join Collaboration</source>
        <translation>Join Collaboration</translation>
    </message>
    <message>
        <source>Invitation Code</source>
        <translation>Invitation Code</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Incorrect collaborative invitation code. Please try again.</source>
        <translation>Incorrect collaborative invitation code. Please try again.</translation>
    </message>
    <message>
        <source>Incorrect collaboration password. Please try again.</source>
        <translation>Incorrect collaboration password. Please try again.</translation>
    </message>
    <message>
        <source>The collaborative space is forbidden to join.</source>
        <translation>The collaborative space is forbidden to join.</translation>
    </message>
</context>
<context>
    <name>KRXViewerLauncher</name>
    <message>
        <source>Collaboration Password</source>
        <translation>Collaboration Password</translation>
    </message>
    <message>
        <source>Join Collaboration</source>
        <translation>Join Collaboration</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>Invitation Code</source>
        <translation>Invitation Code</translation>
    </message>
    <message>
        <source>--Enter--</source>
        <translation>--Enter--</translation>
    </message>
</context>
</TS>
