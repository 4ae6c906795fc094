<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CodeInputDialog</name>
    <message>
        <source>CodeInputDialog</source>
        <translation>输入对话框</translation>
    </message>
    <message>
        <source>Join Collaboration</source>
        <translation>加入协同</translation>
    </message>
    <message>
        <source>Invitation Code</source>
        <translation>邀请码</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Incorrect collaborative invitation code. Please try again.</source>
        <translation>协同邀请码输入错误，请重新输入。</translation>
    </message>
    <message>
        <source>Incorrect collaboration password. Please try again.</source>
        <translation>协同密码输入错误，请重新输入。</translation>
    </message>
    <message>
        <source>The collaborative space is forbidden to join.</source>
        <translation>协同已禁止加入。</translation>
    </message>
</context>
<context>
    <name>KRXViewerLauncher</name>
    <message>
        <source>Collaboration Password</source>
        <translation>协同密码</translation>
    </message>
    <message>
        <source>Join Collaboration</source>
        <translation>加入协同</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>Invitation Code</source>
        <translation>邀请码</translation>
    </message>
    <message>
        <source>--Enter--</source>
        <translation>请输入</translation>
    </message>
</context>
</TS>
